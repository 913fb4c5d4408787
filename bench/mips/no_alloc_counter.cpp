// The allocation counter of zavro_count, the driver whose instruction counts
// are the unit's: it leaves malloc alone and counts nothing, and says so
// (zavro_count_allocs, with mips/alloc_counter.cpp, gives the allocations).
#include "bench/bench_support.h"

namespace benchsupport {
AllocStats alloc_stats() { return {}; }
bool counting_allocations() { return false; }
}  // namespace benchsupport
