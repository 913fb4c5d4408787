// What an OpenWrt unit's loader asks of the artefact: musl's run-time
// libraries only, no symbol version of a C library, and a C++ run-time no
// newer than the oldest OpenWrt release it is meant for (22.03, GCC 11.2:
// GLIBCXX_3.4.29, CXXABI_1.3.13; 23.05 ships GCC 12.3). Built for the musl
// target only.
#include <gtest/gtest.h>

#include <cctype>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "plugin_elf.h"
#include "runtime/plugin_loader.h"

namespace {

// "GLIBCXX_3.4.21" -> {3, 4, 21}; empty when the name is not PREFIX and a
// version number.
std::vector<int> version_of(const std::string& name, const std::string& prefix) {
  std::vector<int> parts;
  if (name.rfind(prefix, 0) != 0) return parts;
  std::size_t at = prefix.size();
  while (at < name.size()) {
    std::size_t end = at;
    while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
    if (end == at) return {};
    parts.push_back(std::stoi(name.substr(at, end - at)));
    if (end < name.size() && name[end] != '.') return {};
    at = end + 1;
  }
  return parts;
}

// OpenWrt's libstdc++, libgcc_s and musl's libc.so: a glibc name
// (libc.so.6, libm.so.6, ld.so.1) is a file the unit does not have.
TEST(OpenWrtArtefact, NeedsOnlyMuslRunTimeLibraries) {
  const std::set<std::string> allowed = {"libstdc++.so.6", "libgcc_s.so.1", "libc.so"};
  ASSERT_FALSE(plugin_elf().needed.empty());
  for (const std::string& lib : plugin_elf().needed)
    EXPECT_TRUE(allowed.count(lib) == 1) << "needs " << lib;
}

// musl defines no symbol versions, so a version needed from the C library
// means glibc. libgcc_s is the one exception: it tags its frame-registration
// hooks GLIBC_2.0 itself (crtbegin refers to them), and musl's loader ignores
// version needs altogether.
TEST(OpenWrtArtefact, NeedsNoSymbolVersionOfACLibrary) {
  for (const auto& [file, versions] : plugin_elf().version_needs) {
    for (const std::string& v : versions) {
      const bool glibc = v.rfind("GLIBC_", 0) == 0;
      if (file == "libgcc_s.so.1") {
        EXPECT_TRUE(!glibc || v == "GLIBC_2.0") << file << " " << v;
      } else {
        EXPECT_TRUE(file == "libstdc++.so.6" && !glibc) << file << " " << v;
      }
    }
  }
}

TEST(OpenWrtArtefact, NeedsNoNewerCxxRunTimeThanOpenWrt2203) {
  const struct {
    const char* prefix;
    std::vector<int> limit;
  } families[] = {{"GLIBCXX_", {3, 4, 29}}, {"CXXABI_", {1, 3, 13}}};
  const auto found = plugin_elf().version_needs.find("libstdc++.so.6");
  ASSERT_NE(found, plugin_elf().version_needs.end()) << "no versions needed from libstdc++";
  for (const auto& family : families) {
    std::string highest;
    std::vector<int> highest_version;
    for (const std::string& v : found->second) {
      const std::vector<int> version = version_of(v, family.prefix);
      if (version.empty()) continue;
      EXPECT_LE(version, family.limit) << v;
      if (version > highest_version) {
        highest_version = version;
        highest = v;
      }
    }
    std::cout << "highest " << family.prefix << " needed: " << highest << "\n";
  }
}

}  // namespace
