// Counts the heap allocations of the target's benchmark driver, the
// plug-in's and the libraries' included: malloc and its relatives are
// replaced in the executable and forward to the C library's own. musl's
// dynamic linker notices the replacement and binds every library's calls,
// its own included, to it; glibc's does the same.
//
// What the counting adds runs inside the counted loops too, so it is kept
// to a few instructions a call: a plain counter (the driver runs one thread;
// an atomic would add barriers to the counts), the real functions found
// once, malloc a tail call. Frees are not counted and not replaced.
#include <dlfcn.h>

#include <cerrno>
#include <cstddef>

#include "bench/bench_support.h"

namespace {

/// A word: the counts of a run stay far below its range, and a wider one
/// costs more instructions a call on the 32-bit target.
unsigned long g_count = 0;

/// One allocation, whatever the C library's function does inside: musl's
/// calloc, for one, allocates through malloc, which counted it already.
template <class Allocate>
auto one_allocation(Allocate allocate) {
  const unsigned long count = g_count;
  auto result = allocate();
  g_count = count + 1;
  return result;
}

#if defined(__GLIBC__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
}
// glibc names its own functions; looking them up could allocate.
void* real_malloc(std::size_t n) { return __libc_malloc(n); }
void* real_calloc(std::size_t n, std::size_t size) { return __libc_calloc(n, size); }
void* real_realloc(void* p, std::size_t n) { return __libc_realloc(p, n); }
void* real_aligned_alloc(std::size_t alignment, std::size_t n) {
  return __libc_memalign(alignment, n);
}
#else
/// The C library's definition of `name`, the next one after this
/// executable's, looked up on first use into a plain pointer (a function's
/// static would add a guarded load to every call). The look-up is out of
/// line, so that the calls after it need no stack frame.
template <class F>
__attribute__((noinline, cold)) F look_up(F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  return slot;
}
template <class F>
F next(F& slot, const char* name) {
  return __builtin_expect(slot != nullptr, 1) ? slot : look_up(slot, name);
}
void* (*g_malloc)(std::size_t) = nullptr;
void* (*g_calloc)(std::size_t, std::size_t) = nullptr;
void* (*g_realloc)(void*, std::size_t) = nullptr;
void* (*g_aligned_alloc)(std::size_t, std::size_t) = nullptr;
void* real_malloc(std::size_t n) { return next(g_malloc, "malloc")(n); }
void* real_calloc(std::size_t n, std::size_t size) { return next(g_calloc, "calloc")(n, size); }
void* real_realloc(void* p, std::size_t n) { return next(g_realloc, "realloc")(p, n); }
void* real_aligned_alloc(std::size_t alignment, std::size_t n) {
  return next(g_aligned_alloc, "aligned_alloc")(alignment, n);
}
#endif

}  // namespace

extern "C" {
void* malloc(std::size_t n) {
  ++g_count;
  return real_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
  return one_allocation([&] { return real_calloc(n, size); });
}
void* realloc(void* p, std::size_t n) {
  return one_allocation([&] { return real_realloc(p, n); });
}
// musl's memalign and posix_memalign allocate through aligned_alloc; with
// malloc replaced, it refuses to work unless it is replaced as well.
void* aligned_alloc(std::size_t alignment, std::size_t n) {
  return one_allocation([&] { return real_aligned_alloc(alignment, n); });
}
void* memalign(std::size_t alignment, std::size_t n) {
  return one_allocation([&] { return real_aligned_alloc(alignment, n); });
}
int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = one_allocation([&] { return real_aligned_alloc(alignment, n); });
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace benchsupport {
bool counting_allocations() { return true; }
AllocStats alloc_stats() {
  AllocStats stats;
  stats.count = g_count;  // the target's counter counts allocations only
  return stats;
}
}  // namespace benchsupport
