// Counts every heap allocation of the process, the plug-in's included: the
// plug-in's operator new resolves to this definition in the executable.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "bench_support.h"

namespace {
std::atomic<unsigned long long> g_count{0};
std::atomic<unsigned long long> g_bytes{0};
std::atomic<long long> g_live{0};

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_count.fetch_add(1, std::memory_order_relaxed);
  const auto usable = malloc_usable_size(p);
  g_bytes.fetch_add(usable, std::memory_order_relaxed);
  g_live.fetch_add(static_cast<long long>(usable), std::memory_order_relaxed);
  return p;
}
void counted_free(void* p) {
  if (!p) return;
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace benchsupport {
AllocStats alloc_stats() { return {g_count.load(), g_bytes.load(), g_live.load()}; }
}  // namespace benchsupport
