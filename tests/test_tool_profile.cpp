// The tool knows the controller through its profile alone: no other file of
// tool/ includes the driver's headers or names one of its record fields as a
// string of its own, so what changes with the controller changes in one place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool/profile.h"

namespace {

namespace fs = std::filesystem;

/// Names of namespace zavro that are the device library's (device/), shared by
/// every driver, not this driver's: the tool reads a configuration by them.
const char* const kDeviceLibrary[] = {"zavro::given_member", "zavro::text_to_int"};

/// `text` without the device library's names.
std::string without_device_library(std::string text) {
  for (const std::string name : kDeviceLibrary) {
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.erase(at, name.size());
  }
  return text;
}

/// Every source of tool/ except the profile, with its text.
std::vector<std::pair<std::string, std::string>> tool_sources() {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::directory_iterator(fs::path(ZAVRO_SOURCE_DIR) / "tool")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    if (entry.path().stem() == "profile") continue;
    std::ifstream in(entry.path());
    std::ostringstream text;
    text << in.rdbuf();
    files.emplace_back(entry.path().filename().string(), text.str());
  }
  return files;
}

TEST(ToolProfile, IsTheToolsOnlyWayIntoTheDriver) {
  const auto files = tool_sources();
  ASSERT_GT(files.size(), 10u) << "tool/ not found under " << ZAVRO_SOURCE_DIR;
  for (const auto& [name, text] : files) {
    EXPECT_EQ(text.find("zavrocontroller/"), std::string::npos)
        << name << " includes the driver: reach it through tool/profile.h";
    EXPECT_EQ(without_device_library(text).find("zavro::"), std::string::npos)
        << name << " names the driver: name the profile's instead";
    for (const auto& r : zavroctl::profile::kRegisters) {
      const std::string literal = std::string("\"") + r.field + "\"";
      EXPECT_EQ(text.find(literal), std::string::npos)
          << name << " names the field " << literal << ": the profile names the registers";
    }
  }
}

}  // namespace
