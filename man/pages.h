// The tools' manual pages, zavroctl(1) and zavrosim(1), made from the same
// option and command tables as their --help and the completion.
#pragma once

#include <string>

namespace zman {

std::string zavroctl_page();
std::string zavrosim_page();

}  // namespace zman
