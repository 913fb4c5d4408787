#include "runtime/line/agreement.h"

namespace hostrt {

bool Agreement::takes_at_once(int unit, int address,
                              const std::vector<std::uint16_t>& words) const {
  const auto u = units_.find(unit);
  if (u == units_.end() || u->second.doubtful || words.empty()) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto v = u->second.values.find(address + static_cast<int>(i));
    if (v == u->second.values.end() || v->second != words[i]) return false;
  }
  return true;
}

bool Agreement::doubtful(int unit) const {
  const auto u = units_.find(unit);
  return u == units_.end() || u->second.doubtful;
}

void Agreement::took(int unit, int address, const std::vector<std::uint16_t>& words) {
  Unit& u = units_[unit];
  u.doubtful = false;
  for (std::size_t i = 0; i < words.size(); ++i) u.values[address + static_cast<int>(i)] = words[i];
}

void Agreement::written(int unit, int address, const std::vector<std::uint16_t>& values) {
  // A unit first met by a write is no more in step than before it: the echo
  // says what a register holds, not that nothing earlier is still to come.
  const auto [it, fresh] = units_.try_emplace(unit);
  Unit& u = it->second;
  if (fresh) u.doubtful = true;
  for (std::size_t i = 0; i < values.size(); ++i)
    u.values[address + static_cast<int>(i)] = values[i];
}

void Agreement::doubt(int unit) { units_[unit].doubtful = true; }

void Agreement::doubt_all() {
  for (auto& u : units_) u.second.doubtful = true;
}

void Agreement::forget(int unit, int address, int count) {
  auto u = units_.find(unit);
  if (u == units_.end()) return;
  for (int i = 0; i < count; ++i) u->second.values.erase(address + i);
}

}  // namespace hostrt
