// The indexes of docs/architecture.md ("The runtime", "The tool") name every
// file of their folder and no other: one index each, held against the tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

/// The `FOLDER/...` paths in the first cell of each row of the index table
/// under `heading`.
std::set<std::string> indexed(const std::string& heading, const std::string& folder) {
  std::ifstream in(std::string(ZAVRO_SOURCE_DIR) + "/docs/architecture.md");
  std::set<std::string> names;
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) in_section = line == heading;
    if (!in_section || line.rfind("| `" + folder + "/", 0) != 0) continue;
    const std::string cell = line.substr(1, line.find('|', 1) - 1);
    for (std::size_t at = cell.find('`'); at != std::string::npos;) {
      const std::size_t end = cell.find('`', at + 1);
      names.insert(cell.substr(at + 1, end - at - 1));
      at = cell.find('`', end + 1);
    }
  }
  return names;
}

/// Every header and source under `folder`.
std::set<std::string> sources(const std::string& folder) {
  std::set<std::string> files;
  const fs::path root(ZAVRO_SOURCE_DIR);
  for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) {
      files.insert(fs::relative(entry.path(), root).string());
    }
  }
  return files;
}

TEST(ArchitectureIndex, NamesEveryFileOfTheRuntimeAndTheToolAndNoOther) {
  EXPECT_EQ(indexed("## The runtime", "runtime"), sources("runtime"));
  EXPECT_EQ(indexed("## The tool", "tool"), sources("tool"));
}

}  // namespace
