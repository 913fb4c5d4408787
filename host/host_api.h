// Visibility of the host framework's symbols.
//
// The plug-in is built with hidden visibility so that it exports nothing but
// its entry point. The host's classes and functions are *defined by the
// loading process*, so the plug-in must reference them with default
// visibility; otherwise the linker would expect hidden definitions inside the
// plug-in itself.
#pragma once

#define HOST_API __attribute__((visibility("default")))
