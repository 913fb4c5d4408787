// What the benchmark cases use of Google Benchmark, for the counting build
// on the target, which has no Google Benchmark: values the compiler must
// treat as used, and memory it must treat as read and written.
#pragma once

namespace benchmark {

template <class T>
inline void DoNotOptimize(T&& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

inline void ClobberMemory() { asm volatile("" : : : "memory"); }

}  // namespace benchmark
