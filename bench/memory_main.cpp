// The memory goal of one device: prints what a device holds in each mode,
// without and with a host that asked for the document, and fails when a
// device in mode 2 after a round and an 801 holds more than 4 KiB counting
// the allocator's block headers. The allocator's usable sizes are
// deterministic, so the figure is the same on every run.
//
//   zavro_memory     the table; exit 1 past the goal, 2 where nothing is counted
#include <cstdio>

#include "device_memory.h"

int main() {
  constexpr long long kGoal = 4096;
  std::printf("%-28s %8s %12s %7s %14s\n", "device", "object", "heap bytes", "blocks",
              "with headers");
  long long judged = 0;
  for (int mode : {1, 2}) {
    for (bool document : {false, true}) {
      const benchsupport::DeviceMemory m = benchsupport::device_memory(mode, document);
      if (m.blocks <= 0) {
        // The object alone is a block: nothing was counted (a sanitizer owns
        // malloc in this build).
        std::fprintf(stderr, "zavro_memory: allocations are not counted in this build\n");
        return 2;
      }
      std::printf("mode %d%-22s %8lld %12lld %7lld %14lld\n", mode,
                  document ? ", document asked (803)" : "", m.object_bytes, m.heap_bytes, m.blocks,
                  m.with_headers());
      if (mode == 2 && !document) judged = m.with_headers();
    }
  }
  const bool met = judged <= kGoal;
  std::printf(
      "goal: a mode-2 device after a round and an 801 holds at most %lld bytes with "
      "block headers: %s (%lld)\n",
      kGoal, met ? "met" : "NOT MET", judged);
  return met ? 0 : 1;
}
