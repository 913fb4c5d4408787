// The tool's JSON lines against the reference page's table of their members
// (docs/zavroctl.md, "JSON lines"): the commands that print each type run
// against the simulator served from this process, with the faults that
// bring out each member that is there only at times, and every line they
// print has the members the table lists for its type, in its order, and no
// other; every member of the table shows in some line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "tests/tool_run.h"
#include "zavrocontroller/register_map.h"

namespace {

namespace fs = std::filesystem;
using tool_run::lines_of;
using tool_run::parse;
using tool_run::ToolRun;

/// What the table says of one type: its members (top level and nested, as
/// "a.b" and "a[].b") in the table's order, and which are always there.
struct Schema {
  std::vector<std::string> members;
  std::set<std::string> always;
};

/// A table cell without its code quotes.
std::string unquoted(std::string cell) {
  while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
  while (!cell.empty() && cell.back() == ' ') cell.pop_back();
  if (cell.size() > 1 && cell.front() == '`' && cell.back() == '`') {
    cell = cell.substr(1, cell.size() - 2);
  }
  return cell;
}

/// The cells of a table row, split at the bars that are not escaped.
std::vector<std::string> cells(const std::string& row) {
  std::vector<std::string> out;
  std::string cell;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|' && row[i - 1] != '\\') {
      out.push_back(unquoted(cell));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return out;
}

/// The reference page's table of JSON lines, by type. Rows of "every type"
/// come first in every type.
std::map<std::string, Schema> documented() {
  std::ifstream page(std::string(ZAVRO_SOURCE_DIR) + "/docs/zavroctl.md");
  std::map<std::string, Schema> types;
  Schema every;
  bool inside = false;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind("#", 0) == 0) inside = line == "### JSON lines";
    if (!inside || line.rfind("| ", 0) != 0) continue;
    const std::vector<std::string> row = cells(line);
    if (row.size() != 4 || row[0] == "Type" || row[0].rfind("---", 0) == 0) continue;
    Schema& schema = row[0] == "every type" ? every : types[row[0]];
    schema.members.push_back(row[1]);
    if (row[2] == "always") schema.always.insert(row[1]);
  }
  for (auto& [type, schema] : types) {
    schema.members.insert(schema.members.begin(), every.members.begin(), every.members.end());
    schema.always.insert(every.always.begin(), every.always.end());
  }
  return types;
}

/// The names of the members of a JSON object's text, in the order written
/// (jsoncpp's reader keeps none).
std::vector<std::string> member_order(const std::string& text) {
  std::vector<std::string> names;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      if (depth == 1 && end + 1 < text.size() && text[end + 1] == ':') {
        names.push_back(text.substr(i + 1, end - i - 1));
      }
      i = end;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return names;
}

/// Holds JSON lines against the table and keeps the members they showed.
class Checker {
 public:
  Checker() : schemas_(documented()) {}
  const std::map<std::string, Schema>& schemas() const { return schemas_; }
  const std::set<std::string>& seen() const { return seen_; }

  void check(const std::string& text, const std::string& context) {
    SCOPED_TRACE(context + ": " + text);
    const Json::Value line = parse(text);
    const std::string type = line["type"].asString();
    const auto schema = schemas_.find(type);
    ASSERT_NE(schema, schemas_.end()) << "a type the table does not list: " << type;
    const Schema& s = schema->second;
    // The top level, in the table's order.
    std::size_t position = 0;
    std::set<std::string> present;
    for (const std::string& name : member_order(text)) {
      const auto at =
          std::find(s.members.begin() + static_cast<long>(position), s.members.end(), name);
      fail_if(at == s.members.end(),
              type + ": member '" + name + "' is not in the table, or out of its order");
      if (at != s.members.end()) position = static_cast<std::size_t>(at - s.members.begin()) + 1;
      present.insert(name);
      seen_.insert(type + " " + name);
    }
    for (const std::string& name : s.always) {
      fail_if(name.find('.') == std::string::npos && !present.count(name),
              type + ": member '" + name + "' is missing");
    }
    // The nested members the table names: each object of `parent` (or of
    // the array `parent[]`) has those and no others.
    for (const std::string& parent : s.members) {
      if (parent.find('.') != std::string::npos || !line.isMember(parent)) continue;
      const Json::Value& value = line[parent];
      const bool array = has_children(s, parent + "[]");
      if (!array && !has_children(s, parent)) continue;
      const std::string prefix = parent + (array ? "[]." : ".");
      if (value.isNull()) continue;  // a readback that failed
      std::vector<const Json::Value*> objects;
      if (array) {
        for (const auto& item : value) objects.push_back(&item);
      } else {
        objects.push_back(&value);
      }
      for (const Json::Value* object : objects) {
        fail_if(!object->isObject(), type + ": '" + parent + "' holds no object");
        if (!object->isObject()) continue;
        for (const std::string& name : object->getMemberNames()) {
          fail_if(std::find(s.members.begin(), s.members.end(), prefix + name) == s.members.end(),
                  type + ": member '" + prefix + name + "' is not in the table");
          seen_.insert(type + " " + prefix + name);
        }
        for (const std::string& name : s.always) {
          fail_if(name.rfind(prefix, 0) == 0 && !object->isMember(name.substr(prefix.size())),
                  type + ": member '" + name + "' is missing");
        }
      }
    }
  }

 private:
  static void fail_if(bool failed, const std::string& what) {
    if (failed) ADD_FAILURE() << what;
  }
  static bool has_children(const Schema& s, const std::string& parent) {
    for (const std::string& name : s.members) {
      if (name.rfind(parent + ".", 0) == 0) return true;
    }
    return false;
  }

  std::map<std::string, Schema> schemas_;
  std::set<std::string> seen_;
};

/// The map's coded registers of page 0 holding no code of their tables:
/// the unit reads as another device.
void spoil(zsim::Controller& sim) {
  for (const auto& r : zavro::kRegisterMap) {
    if (r.codes != nullptr) sim.set(static_cast<int>(zavro::register_address(r, 0)), 0x7777);
  }
}

/// A made-up machine (ZAVRO_SYSFS_ROOT) with an FTDI adapter whose port line
/// has every member it can have (USB ids and strings, a by-id name, a
/// latency timer of 16 ms, a lock file held by this process), and a board's
/// UART whose line has only those it always has.
class OneAdapter {
 public:
  OneAdapter() {
    char dir[] = "/tmp/zavroctl_json_XXXXXX";
    root_ = fs::canonical(mkdtemp(dir));
    const fs::path usb = root_ / "sys/devices/usb1/1-1";
    const fs::path device = usb / "1-1:1.0/ttyUSB0";
    const fs::path bus = root_ / "sys/bus/usb-serial";
    const fs::path uart = root_ / "sys/devices/platform/serial8250";
    const fs::path platform = root_ / "sys/bus/platform";
    for (const fs::path& d : {device, bus / "drivers/ftdi_sio", root_ / "sys/class/tty/ttyUSB0",
                              uart, platform / "drivers/serial8250", root_ / "sys/class/tty/ttyS0",
                              root_ / "dev/serial/by-id", root_ / "run/lock"}) {
      fs::create_directories(d);
    }
    const std::pair<fs::path, std::string> files[] = {
        {usb / "idVendor", "0403"},
        {usb / "idProduct", "6001"},
        {usb / "manufacturer", "FTDI"},
        {usb / "product", "FT232R USB UART"},
        {device / "latency_timer", "16"},
        {root_ / "dev/ttyUSB0", ""},
        {root_ / "dev/ttyS0", ""},
        {root_ / "run/lock/LCK..ttyUSB0", std::to_string(getpid())}};
    for (const auto& [path, text] : files) std::ofstream(path) << text << "\n";
    fs::create_symlink(device, root_ / "sys/class/tty/ttyUSB0/device");
    fs::create_symlink(bus / "drivers/ftdi_sio", device / "driver");
    fs::create_symlink(bus, device / "subsystem");
    fs::create_symlink(uart, root_ / "sys/class/tty/ttyS0/device");
    fs::create_symlink(platform / "drivers/serial8250", uart / "driver");
    fs::create_symlink(platform, uart / "subsystem");
    fs::create_symlink(root_ / "dev/ttyUSB0", root_ / "dev/serial/by-id/usb-FTDI-if00-port0");
  }
  ~OneAdapter() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"ZAVRO_SYSFS_ROOT", root_.string()}, {"ZAVRO_LOCK_DIR", ""}};
  }

 private:
  fs::path root_;
};

/// One run of the tool and what it must exit with: the status tells that
/// the run did what it was set up for.
struct JsonRun {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<zsim::Fault> faults;  ///< on the simulator for this run
};

TEST(ToolJson, EveryLineHasTheMembersOfTheTable) {
  Checker checker;
  ASSERT_FALSE(checker.schemas().empty()) << "the table was not found";
  zsim::Options options;
  options.pages = {0, 1};
  options.dynamics = false;
  zsim::Controller good(options), other(options);
  spoil(other);
  auto good_tcp = zsim::serve_tcp(good);
  auto good_pty = zsim::serve_pty(good);
  auto other_tcp = zsim::serve_tcp(other);
  const std::vector<std::string> tcp = {"--tcp", good_tcp->endpoint()};
  const std::vector<std::string> to_other = {"--tcp", other_tcp->endpoint()};
  const std::vector<std::string> pty = {"--serial", good_pty->endpoint(), "--baud", "115200"};
  const auto on = [](std::vector<std::string> args, const std::vector<std::string>& line) {
    args.insert(args.end(), line.begin(), line.end());
    args.insert(args.end(), {"--json", "--response-timeout", "200"});
    if (args.front() != "scan" && args.front() != "read") {
      args.insert(args.end(), {"--pace-scale", "0"});
    }
    return args;
  };
  // A register of page 1, which the device of page 0 writes raw: the check
  // before the write reads page 0 and the shared registers, never this one.
  const int raw = 0x111;
  char config[] = "/tmp/zavroctl_json_config_XXXXXX";
  const std::string folder = mkdtemp(config);
  const std::vector<JsonRun> runs = {
      {"rounds in mode 2", on({"poll", "--mode", "2", "--rounds", "2"}, tcp), 0, {}},
      // Three rounds refused, offline; the fourth completes, online again.
      {"failed rounds",
       on({"poll", "--rounds", "4"}, tcp),
       1,
       {{zsim::FaultKind::kException, -1, 3, 4, 0}}},
      {"a unit that is another device", on({"poll"}, to_other), 3, {}},
      {"a switch", on({"switch", "on"}, tcp), 0, {}},
      {"a set point with a unit", on({"set", "outdoor-condition-temperature", "-5"}, tcp), 0, {}},
      {"a raw write refused",
       on({"write", std::to_string(raw), "1"}, tcp),
       1,
       {{zsim::FaultKind::kException, raw, 1, 4, 0}}},
      {"a raw write unheard, its read back too",
       on({"write", std::to_string(raw), "1"}, tcp),
       2,
       {{zsim::FaultKind::kNoReply, raw, 100, 2, 0}}},
      {"a write not sent", on({"switch", "on"}, to_other), 3, {}},
      {"a read", on({"read", "17", "3"}, tcp), 0, {}},
      {"a read refused", on({"read", "1000"}, tcp), 1, {}},
      {"a read unheard", on({"read", "17"}, tcp), 2, {{zsim::FaultKind::kNoReply, 17, 100, 2, 0}}},
      {"a scan on a serial line, written",
       on({"scan", "--unit", "1", "--pages", "1", "--write-config", folder + "/site.json"}, pty),
       0,
       {}},
      {"a scan finding another device",
       on({"scan", "--unit", "1", "--pages", "0"}, to_other),
       1,
       {}},
  };
  for (const JsonRun& run : runs) {
    for (const zsim::Fault& f : run.faults) good.inject(f);
    const ToolRun result = tool_run::zavroctl(run.args);
    good.clear_faults();
    EXPECT_EQ(result.status, run.status) << run.name << ": " << result.err;
    for (const std::string& line : lines_of(result.out)) checker.check(line, run.name);
  }
  fs::remove_all(folder);
  {
    const OneAdapter machine;
    const ToolRun result = tool_run::zavroctl({"ports", "--json"}, machine.environment());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(lines_of(result.out).size(), 2u) << result.out;
    for (const std::string& line : lines_of(result.out)) checker.check(line, "ports");
  }
  // Every member of the table is one some line had: the table holds
  // nothing the tool does not print, and the runs above bring out each.
  for (const auto& [type, schema] : checker.schemas()) {
    for (const std::string& name : schema.members) {
      EXPECT_TRUE(checker.seen().count(type + " " + name)) << type << " " << name << " never seen";
    }
  }
}

}  // namespace
