// The built zavrocontroller.so as a host sees it: what it needs, what it
// exports, and that it loads with every symbol resolved.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "plugin_elf.h"
#include "plugin_fixture.h"

namespace {

bool is_runtime_library(const std::string& lib) {
  static const char* const kAllowed[] = {"libstdc++.so", "libm.so",  "libgcc_s.so",
                                         "libc.so",      "ld-linux", "ld.so"};
  for (const char* a : kAllowed)
    if (lib.rfind(a, 0) == 0) return true;
  // Sanitizer builds bring their run-time library along.
  const std::string sanitize = ZAVRO_SANITIZE;
  if (!sanitize.empty())
    for (const char* a : {"libasan.so", "libubsan.so", "libtsan.so"})
      if (lib.rfind(a, 0) == 0) return true;
  return false;
}

// The host finds the library by its exact file name.
TEST(Artefact, FileIsNamedWithoutLibPrefix) {
  const std::string path = hostrt::default_plugin_path();
  EXPECT_EQ(path.substr(path.find_last_of('/') + 1), "zavrocontroller.so");
}

// Only the C and C++ run-time libraries: jsoncpp, Boost and the host come
// from the loading process.
TEST(Artefact, NeedsOnlyRuntimeLibraries) {
  ASSERT_FALSE(plugin_elf().needed.empty());
  for (const auto& lib : plugin_elf().needed)
    EXPECT_TRUE(is_runtime_library(lib)) << "needs " << lib;
}

// Two plug-ins in one host must not clash: get_providers is the only symbol
// the library defines for others.
TEST(Artefact, ExportsOnlyGetProviders) {
  std::set<std::string> exported;
  for (const auto& s : plugin_elf().dynamic_symbols)
    if (s.defined && s.binding != 0 && !s.name.empty()) exported.insert(s.name);
  EXPECT_EQ(exported, std::set<std::string>{"get_providers"});
  const auto it =
      std::find_if(plugin_elf().dynamic_symbols.begin(), plugin_elf().dynamic_symbols.end(),
                   [](const elfcheck::Symbol& s) { return s.name == "get_providers"; });
  ASSERT_NE(it, plugin_elf().dynamic_symbols.end());
  EXPECT_EQ(it->type, 2) << "get_providers is a function, unmangled";
  EXPECT_EQ(it->binding, 1) << "global";
}

// Host and jsoncpp symbols are referenced, never carried.
TEST(Artefact, HostAndJsonSymbolsStayUndefined) {
  bool json = false, host = false, ttime = false;
  for (const auto& s : plugin_elf().dynamic_symbols) {
    if (s.defined) continue;
    json |= s.name.rfind("_ZN4Json", 0) == 0 || s.name.rfind("_ZNK4Json", 0) == 0;
    host |= s.name.find("8SPModbus") != std::string::npos;
    ttime |= s.name.find("get_ttime") != std::string::npos;
  }
  EXPECT_TRUE(json);
  EXPECT_TRUE(host);
  EXPECT_TRUE(ttime);
}

// Every undefined symbol resolves against a process that provides the host.
TEST(Artefact, LoadsWithEverySymbolBound) {
  void* h = dlopen(hostrt::default_plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  EXPECT_NE(dlsym(h, "get_providers"), nullptr);
  dlclose(h);
}

}  // namespace
