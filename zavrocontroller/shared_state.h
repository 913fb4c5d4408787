// The exchange state (`step_`) is shared between the reply path and the
// command path, which a host may run on different threads. It is a plain int
// of the host base, so it is accessed through atomic operations here.
#pragma once

namespace zavro {

inline int load_shared(const int& v) { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }
inline void store_shared(int& v, int x) { __atomic_store_n(&v, x, __ATOMIC_SEQ_CST); }
/// Replaces `expected` by `x` unless another writer changed it first; true
/// when replaced. The reply path advances the chain this way, so a command
/// that took over step_ meanwhile keeps it.
inline bool exchange_shared(int& v, int expected, int x) {
  return __atomic_compare_exchange_n(&v, &expected, x, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

}  // namespace zavro
