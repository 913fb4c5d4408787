// The exchange state (`step_`) is shared between the reply path and the
// command path, which a host may run on different threads. It is a plain int
// of the host base, so it is accessed through atomic operations here.
//
// What step_ must guarantee is ownership: once a command has stored its step,
// no reply of the poll chain may overwrite it. The chain advances with a
// compare-and-swap, so that holds by the atomicity of the two operations on
// one variable, whatever their memory order. The chain's own reads and
// advances are therefore relaxed: nothing else travels with them (a
// command's echo reaches the reply path through the host's exchange, after
// the command armed it, and the round's values reach other threads through
// the round copy). On the unit each sequentially consistent operation costs
// one or two full barriers, and the chain makes two of them per reply. The
// command path, once per command, keeps the sequentially consistent ones.
#pragma once

namespace zavro {

/// The command path's forms: sequentially consistent.
inline int load_shared(const int& v) { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }
inline void store_shared(int& v, int x) { __atomic_store_n(&v, x, __ATOMIC_SEQ_CST); }

/// The poll chain's forms: atomic, relaxed.
inline int load_chain_step(const int& v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }
/// Replaces `expected` by `x` unless another writer (a command) changed it
/// first; true when replaced.
inline bool advance_chain(int& v, int expected, int x) {
  return __atomic_compare_exchange_n(&v, &expected, x, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

}  // namespace zavro
