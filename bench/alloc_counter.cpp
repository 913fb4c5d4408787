// Counts every heap allocation of the process, the plug-in's and the JSON
// library's included: malloc and its relatives are replaced in the
// executable, and the dynamic linker binds every library's calls to them.
// operator new allocates through malloc, so it is counted as well.
//
// Under a sanitizer the sanitizer owns malloc; nothing is counted there.
#include <malloc.h>

#include <atomic>
#include <cstddef>

#include "bench_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZAVRO_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZAVRO_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef ZAVRO_COUNT_ALLOCATIONS
#define ZAVRO_COUNT_ALLOCATIONS 1
#endif

namespace {
std::atomic<unsigned long long> g_count{0};
std::atomic<unsigned long long> g_bytes{0};
std::atomic<long long> g_live{0};
std::atomic<long long> g_live_blocks{0};

#if ZAVRO_COUNT_ALLOCATIONS
void note_alloc(void* p) {
  if (!p) return;
  const auto usable = static_cast<long long>(malloc_usable_size(p));
  g_count.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(static_cast<unsigned long long>(usable), std::memory_order_relaxed);
  g_live.fetch_add(usable, std::memory_order_relaxed);
  g_live_blocks.fetch_add(1, std::memory_order_relaxed);
}
void note_free(void* p) {
  if (!p) return;
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
}
#endif
}  // namespace

#if ZAVRO_COUNT_ALLOCATIONS
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) {
  void* p = __libc_malloc(n);
  note_alloc(p);
  return p;
}
void* calloc(std::size_t n, std::size_t size) {
  void* p = __libc_calloc(n, size);
  note_alloc(p);
  return p;
}
void* realloc(void* old, std::size_t n) {
  const long long old_usable = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
  void* p = __libc_realloc(old, n);
  if (p == nullptr) return nullptr;  // the old block stays as it was
  if (old) {
    g_live.fetch_sub(old_usable, std::memory_order_relaxed);
    g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
  }
  note_alloc(p);
  return p;
}
void* memalign(std::size_t alignment, std::size_t n) {
  void* p = __libc_memalign(alignment, n);
  note_alloc(p);
  return p;
}
void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  void* p = memalign(alignment, n);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void free(void* p) {
  note_free(p);
  __libc_free(p);
}
}
#endif

namespace benchsupport {
AllocStats alloc_stats() {
  return {g_count.load(), g_bytes.load(), g_live.load(), g_live_blocks.load()};
}
}  // namespace benchsupport
