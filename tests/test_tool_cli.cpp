// The tool's command line as its tables describe it: the help made from
// them, and the reference page's tables of commands and options held
// against them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tool/cli.h"
#include "tool/completion.h"
#include "tool/help.h"

namespace {

using zavroctl::OptionGroup;

/// The sections of `file` (from the source tree) under the "## " headings
/// named, each up to the next such heading.
std::string sections(const std::string& file, const std::set<std::string>& headings) {
  std::ifstream in(std::string(ZAVRO_SOURCE_DIR) + "/" + file);
  std::string text, line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) inside = headings.count(line) > 0;
    if (inside) text += line + "\n";
  }
  return text;
}

/// The sections of the tool's reference page that hold its tables: the
/// options and the commands (a table elsewhere on the page, of output or
/// examples, is not one of them).
std::string reference_tables() {
  return sections("docs/zavroctl.md", {"## Options", "## Commands"});
}

/// The first cell of every table row of `text` (header rows and rules left out).
std::vector<std::string> first_cells(const std::string& text) {
  std::vector<std::string> cells;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    // A cell ends at the first bar that is not escaped.
    std::size_t end = 2;
    while ((end = line.find('|', end)) != std::string::npos && line[end - 1] == '\\') ++end;
    cells.push_back(line.substr(2, end - 2));
  }
  return cells;
}

std::set<std::string> options_in(const std::string& text) {
  std::set<std::string> names;
  // A word starting with "--" and a letter, or a short option: "-h", "-q",
  // "-V" (not "-N", which stands for a number).
  const std::set<std::string> kShort = {"-h", "-q", "-V"};
  const auto name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  };
  // Digits go on a name once it has begun ("--rs485"), never start one.
  const auto name_rest = [&name_char](char c) { return name_char(c) || (c >= '0' && c <= '9'); };
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '-' || (i > 0 && name_char(text[i - 1]))) continue;
    std::size_t end = i + 1;
    while (end < text.size() && name_rest(text[end])) ++end;
    const std::string word = text.substr(i, end - i);
    if (kShort.count(word) || (word.size() > 2 && word[1] == '-' && word[2] != '-')) {
      names.insert(word);
    }
    i = end;
  }
  return names;
}

std::set<std::string> known_options() {
  std::set<std::string> names;
  for (const auto& o : zavroctl::option_specs()) names.insert(o.name);
  return names;
}

// Every option the reference page's tables name is one the tool takes, and
// every option the tool takes is in one of them.
TEST(ToolReference, OptionTablesNameExactlyTheToolsOptions) {
  const std::string section = reference_tables();
  ASSERT_FALSE(section.empty());
  std::set<std::string> named;
  for (const auto& cell : first_cells(section)) {
    for (const auto& o : options_in(cell)) named.insert(o);
  }
  EXPECT_EQ(named, known_options());
}

// The reference page's command table has a row per command, and each row
// names the options that belong to that command alone: exactly those of the
// option table.
TEST(ToolReference, CommandTableRowsMatchTheCommandsAndTheirOptions) {
  std::map<std::string, std::set<std::string>> rows;
  for (const auto& cell : first_cells(reference_tables())) {
    const std::string word = cell.substr(1, cell.find_first_of(" `", 1) - 1);
    if (word.rfind("-", 0) == 0) continue;  // an option table's row
    std::set<std::string> own;
    for (const auto& name : options_in(cell)) {
      for (const auto& o : zavroctl::option_specs()) {
        if (name == o.name && o.group == OptionGroup::kCommand) own.insert(name);
      }
    }
    EXPECT_TRUE(rows.emplace(word, own).second) << "two rows for " << word;
  }
  std::map<std::string, std::set<std::string>> table;
  for (const auto& c : zavroctl::command_specs()) {
    auto& own = table[c.name];
    for (const auto& o : zavroctl::option_specs()) {
      if (o.group == OptionGroup::kCommand && zavroctl::belongs_to(o, c.name)) own.insert(o.name);
    }
  }
  EXPECT_EQ(rows, table);
}

// The README's exit-status table has a row for each status the tool's table
// (its help and manual page) has, and no other.
TEST(ToolReference, ReadmeExitStatusesAreTheTools) {
  std::set<int> listed, statuses;
  std::istringstream in(sections("README.md", {"## Exit status"}));
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 2 && line.rfind("| ", 0) == 0 &&
        std::isdigit(static_cast<unsigned char>(line[2])))
      listed.insert(std::stoi(line.substr(2)));
  }
  for (const auto& e : zavroctl::exit_statuses()) statuses.insert(e.status);
  EXPECT_EQ(listed, statuses);
}

// The help names every command and option, in lines that fit 80 columns.
TEST(ToolHelpText, NamesEveryCommandAndOptionWithinEightyColumns) {
  std::string all = zavroctl::help_text("");
  for (const auto& c : zavroctl::command_specs()) {
    const std::string help = zavroctl::help_text(c.name);
    EXPECT_EQ(help.rfind(std::string("usage: zavroctl ") + c.name, 0), 0u) << help;
    EXPECT_NE(zavroctl::help_text("").find(std::string("\n  ") + c.name + " "), std::string::npos)
        << c.name;
    all += help;
  }
  EXPECT_EQ(options_in(all), known_options());
  for (const char* list : {"{switches}", "{set points}", "{rates}"}) {
    EXPECT_EQ(all.find(list), std::string::npos) << "a name list left unfilled: " << list;
  }
  std::istringstream in(all);
  for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 79u) << line;
}

// set --help tells each name with what it takes, as the refusals do: the
// codes of a coded register, a humidity's range, a temperature's unit.
TEST(ToolHelpText, SetNamesWhatEachNameTakes) {
  const std::string help = zavroctl::help_text("set");
  for (const char* row :
       {"\n  season-mode           1 (夏季) or 2 (冬季)\n", "\n  linkage-humidity      0..100 %\n",
        "\n  stop-temperature      a number of °C\n", "\n  fan-speed             a number\n"}) {
    EXPECT_NE(help.find(row), std::string::npos) << row << help;
  }
}

struct FormCase {
  std::vector<std::string> args;
  std::function<bool(const zavroctl::Plan&)> holds;
  const char* what;
};

// The forms integrators type from other Modbus tools mean what they say.
TEST(ToolCommandLine, CommonFormsAreTaken) {
  using zavroctl::Plan;
  const std::vector<FormCase> cases = {
      {{"poll", "--tcp=10.0.0.2:1502"},
       [](const Plan& o) { return o.tcp_host == "10.0.0.2" && o.tcp_port == 1502; },
       "--name=value"},
      {{"poll", "--tcp", "[::1]:1502"},
       [](const Plan& o) { return o.tcp_host == "::1" && o.tcp_port == 1502; },
       "IPv6 in brackets"},
      {{"poll", "--tcp", "[fe80::1]"},
       [](const Plan& o) { return o.tcp_host == "fe80::1" && o.tcp_port == 502; },
       "IPv6 without a port"},
      {{"poll", "--serial", "/dev/ttyUSB0", "--parity", "e"},
       [](const Plan& o) { return o.parity == 'E'; },
       "lower-case parity"},
      {{"-V"}, [](const Plan& o) { return o.version; }, "-V"},
      {{"poll", "--simulate", "-q"}, [](const Plan& o) { return o.quiet && !o.verbose; }, "-q"},
      {{"read", "--simulate", "17", "--response-timeout", "150"},
       [](const Plan& o) { return o.response_timeout_ms == 150; },
       "--response-timeout on read"},
      {{"read", "--simulate", "17", "--timeout", "0.25"},
       [](const Plan& o) { return o.response_timeout_ms == 250; },
       "--timeout on read"},
      {{"poll", "--simulate", "--config", "f.json", "--index", "2", "--mode", "2"},
       [](const Plan& o) {
         return o.over_config.index == 2 && o.over_config.mode == 2 && !o.over_config.unit;
       },
       "--index and --mode with --config"},
      {{"set", "--simulate", "stop-temperature", "-5"},
       [](const Plan& o) { return o.args.size() == 2 && o.args[1] == "-5"; },
       "a negative value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words = {"zavroctl"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    try {
      EXPECT_TRUE(c.holds(zavroctl::parse_command_line(static_cast<int>(argv.size()), argv.data())))
          << c.what;
    } catch (const zavroctl::Failure& f) {
      ADD_FAILURE() << c.what << ": " << f.what();
    }
  }
}

/// The options parsed from `args` (after the program's name); a refusal
/// comes back as the Failure it threw.
zavroctl::Plan parsed(std::vector<std::string> args) {
  args.insert(args.begin(), "zavroctl");
  std::vector<char*> argv;
  for (auto& w : args) argv.push_back(w.data());
  return zavroctl::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// Every value with a default is resolved once, for the command it goes with;
// a value given, even one equal to another command's default, is kept.
TEST(ToolCommandLine, DefaultsAreResolvedForTheCommand) {
  using zavroctl::Plan;
  const std::vector<char> kNEO = {'N', 'E', 'O'};
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Plan&)> holds;
    const char* what;
  };
  const std::vector<Case> cases = {
      {{"poll", "--simulate"},
       [](const Plan& o) {
         return o.rounds == 1 && o.interval == 0 && o.response_timeout_ms == 1000 &&
                o.pace_scale == 1 && o.history_path.empty() && o.unit == 1 && o.index == 0 &&
                o.mode == 1 && !o.over_config.unit && !o.over_config.index && !o.over_config.mode &&
                o.baud == 9600 && o.parity == 'N' && o.stop_bits == 1;
       },
       "poll: the tool's defaults"},
      {{"watch", "--simulate"},
       [](const Plan& o) { return !o.rounds && o.interval == 1; },
       "watch: until q, a round a second"},
      {{"watch", "--simulate", "--interval", "0", "--rounds", "3"},
       [](const Plan& o) { return o.rounds == 3 && o.interval == 0; },
       "watch: given values"},
      {{"scan", "--serial", "/dev/null"},
       [&](const Plan& o) {
         return o.try_timeout_ms == 100 && o.response_timeout_ms == 1000 && o.unit_low == 1 &&
                o.unit_high == 247 && o.scan_bauds.size() == 7 && o.scan_bauds[0] == 9600 &&
                o.scan_parities == kNEO && o.scan_pages == 3;
       },
       "scan: a try's time-out, the line's for recognition"},
      {{"scan", "--serial", "/dev/null", "--response-timeout", "40", "--baud", "19200"},
       [](const Plan& o) {
         return o.try_timeout_ms == 40 && o.response_timeout_ms == 40 &&
                o.scan_bauds == std::vector<int>{19200} && o.baud == 19200;
       },
       "scan: --response-timeout is both"},
      {{"demo"}, [](const Plan& o) { return o.pace_scale == 0.05; }, "demo: shortened pacing"},
      {{"demo", "--pace-scale", "1"},
       [](const Plan& o) { return o.pace_scale == 1; },
       "demo: pacing given"},
      {{"history"},
       [](const Plan& o) { return o.history_path == "zavroctl-history.db"; },
       "history: the default database"},
      {{"poll", "--simulate", "--history", "h.db"},
       [](const Plan& o) { return o.history_path == "h.db"; },
       "poll: a database given"},
      {{"switch", "--simulate", "on", "--timeout", "0.2"},
       [](const Plan& o) { return o.response_timeout_ms == 200; },
       "--timeout is the line's time-out"},
      {{"poll", "--simulate", "--unit", "5", "--index", "0"},
       [](const Plan& o) {
         return o.unit == 5 && o.over_config.unit == 5 && o.over_config.index == 0 &&
                !o.over_config.mode;
       },
       "given values replace the configuration's, a default does not"},
      {{"poll", "--tcp", "host"}, [](const Plan& o) { return o.tcp_port == 502; }, "TCP's port"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_TRUE(c.holds(parsed(c.args))) << c.what;
    } catch (const zavroctl::Failure& f) {
      ADD_FAILURE() << c.what << ": " << f.what();
    }
  }
}

// A row names only options of the option table: a misspelt name would leave
// its command without the option, refused as "not an option of" it.
TEST(ToolCommandLine, CommandRowsNameOnlyOptionsOfTheTable) {
  const std::set<std::string> known = known_options();
  for (const auto& c : zavroctl::command_specs()) {
    std::istringstream words(c.options);
    for (std::string name; words >> name;) {
      EXPECT_TRUE(known.count(name)) << c.name << " names " << name;
    }
    EXPECT_NE(c.run, nullptr) << c.name;
  }
}

// Every number the tool reads is decimal or 0x hexadecimal, whatever reads
// it: a leading zero is no octal (a unit typed 010 is unit 10, not unit 8,
// and 08 is 8, not a refusal).
TEST(ToolCommandLine, NumbersAreDecimalOrHexadecimalNeverOctal) {
  using zavroctl::Plan;
  const std::vector<FormCase> cases = {
      {{"poll", "--simulate", "--unit", "010"},
       [](const Plan& o) { return o.unit == 10; },
       "--unit 010"},
      {{"poll", "--simulate", "--unit", "08"},
       [](const Plan& o) { return o.unit == 8; },
       "--unit 08"},
      {{"poll", "--simulate", "--unit", "0x0A"},
       [](const Plan& o) { return o.unit == 10; },
       "--unit 0x0A"},
      {{"scan", "--tcp", "h", "--unit", "010-012"},
       [](const Plan& o) { return o.unit_low == 10 && o.unit_high == 12; },
       "a unit range"},
      {{"poll", "--simulate", "--index", "010"},
       [](const Plan& o) { return o.index == 10; },
       "--index"},
      {{"poll", "--simulate", "--rounds", "010"},
       [](const Plan& o) { return o.rounds == 10; },
       "--rounds"},
      {{"poll", "--simulate", "--response-timeout", "0100"},
       [](const Plan& o) { return o.response_timeout_ms == 100; },
       "--response-timeout"},
      {{"poll", "--serial", "/dev/null", "--baud", "09600"},
       [](const Plan& o) { return o.baud == 9600; },
       "--baud"},
      {{"poll", "--serial", "/dev/null", "--baud", "0x2580"},
       [](const Plan& o) { return o.baud == 9600; },
       "--baud in hex"},
      {{"poll", "--tcp", "h:0502"},
       [](const Plan& o) { return o.tcp_port == 502; },
       "a --tcp port"},
      {{"simulate", "--tcp", "01502"},
       [](const Plan& o) { return o.sim_port == 1502; },
       "simulate's port"},
      {{"read", "--simulate", "17", "--device", "010"},
       [](const Plan& o) { return o.device == 10; },
       "--device"},
      {{"poll", "--simulate", "--mode", "-1"},
       [](const Plan& o) { return o.mode == -1; },
       "a negative --mode"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_TRUE(c.holds(parsed(c.args))) << c.what;
    } catch (const zavroctl::Failure& f) {
      ADD_FAILURE() << c.what << ": " << f.what();
    }
  }
  const struct {
    const char* text;
    long low, high;
    bool taken;
    long value;
  } numbers[] = {
      {"010", 0, 65535, true, 10},
      {"08", 0, 65535, true, 8},
      {"0x11", 0, 65535, true, 17},
      {"0XfF", 0, 65535, true, 255},
      {"-5", -10, 10, true, -5},
      {"-0x10", -32768, 0, true, -16},
      {"0", 0, 0, true, 0},
      {"65536", 0, 65535, false, 0},
      {"-1", 0, 10, false, 0},
      {"", 0, 10, false, 0},
      {"0x", 0, 10, false, 0},
      {"+5", 0, 10, false, 0},
      {" 5", 0, 10, false, 0},
      {"5 ", 0, 10, false, 0},
      {"1e1", 0, 100, false, 0},
      {"0b1", 0, 10, false, 0},
      {"99999999999999999999999", 0, 10, false, 0},
  };
  for (const auto& n : numbers) {
    const auto got = zavroctl::whole_number(n.text, n.low, n.high);
    EXPECT_EQ(got.has_value(), n.taken) << "'" << n.text << "'";
    if (got && n.taken) {
      EXPECT_EQ(*got, n.value) << "'" << n.text << "'";
    }
  }
  // Fractions are decimal too: strtod alone would take hexadecimal and inf.
  for (const char* bad : {"0x10", "inf", "nan", "1,5"}) {
    EXPECT_THROW(parsed({"poll", "--simulate", "--interval", bad}), zavroctl::Failure) << bad;
  }
  EXPECT_EQ(parsed({"poll", "--simulate", "--interval", "1e-3"}).interval, 0.001);
}

// A unit of 0 is the broadcast address: every controller on the bus takes a
// write to it and none answers, so it is refused wherever a unit is given,
// naming the units there are. The echo of an RS-485 adapter means nothing
// on TCP: declaring it there is refused, in either order, not ignored.
TEST(ToolCommandLine, BroadcastUnitAndEchoOverTcpAreRefused) {
  const std::vector<std::vector<std::string>> broadcast = {
      {"poll", "--simulate", "--unit", "0"},
      {"switch", "on", "--tcp", "h", "--unit", "0", "--force"},
      {"write", "17", "1", "--serial", "/dev/null", "--unit", "0x00", "--force"},
      {"scan", "--tcp", "h", "--unit", "0-16"},
      {"simulate", "--unit", "00"},
  };
  for (const auto& args : broadcast) {
    try {
      parsed(args);
      ADD_FAILURE() << args[0] << ": unit 0 taken";
    } catch (const zavroctl::Failure& f) {
      EXPECT_EQ(f.status(), zavroctl::kExitUsage) << args[0];
      const std::string message = f.what();
      EXPECT_NE(message.find("broadcast"), std::string::npos) << message;
      EXPECT_NE(message.find("1 to 247"), std::string::npos) << message;
    }
  }
  const std::vector<std::vector<std::string>> echo_over_tcp = {
      {"poll", "--tcp", "h:1502", "--local-echo"},
      {"poll", "--local-echo", "--tcp", "h:1502"},
      {"switch", "on", "--local-echo", "--tcp=h"},
      {"read", "17", "--tcp", "[::1]", "--local-echo"},
  };
  for (const auto& args : echo_over_tcp) {
    try {
      parsed(args);
      ADD_FAILURE() << args[0] << ": --local-echo taken over TCP";
    } catch (const zavroctl::Failure& f) {
      EXPECT_EQ(f.status(), zavroctl::kExitUsage);
      EXPECT_NE(std::string(f.what()).find("--local-echo is a serial line's setting"),
                std::string::npos)
          << f.what();
    }
  }
}

struct CompletionCase {
  const char* line;      ///< what was typed; the last word is completed
  const char* expected;  ///< the offers, separated by spaces
};

// The bash completion offers what the parser takes: commands, the options of
// the command typed, the values of an option, the driver's names.
TEST(ToolCompletion, OffersWhatTheCommandLineTakes) {
  char path[] = "/tmp/zavroctl-completion-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string script = zavroctl::bash_completion();
  ASSERT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(fd);
  const CompletionCase cases[] = {
      {"zavroctl sw", "switch"},
      {"zavroctl re", "read"},
      {"zavroctl switch linkage-", "linkage-off linkage-forced linkage-auto"},
      {"zavroctl set fan", "fan-speed"},
      {"zavroctl poll --ro", "--rounds"},
      {"zavroctl poll --ti", ""},  // --timeout is not poll's
      {"zavroctl switch on --ti", "--timeout"},
      {"zavroctl --simulate poll --parity ", "N E O"},
      {"zavroctl --color n", "never"},
      {"zavroctl --baud 96", "9600"},
      {"zavroctl history --plot temperature_h", "temperature_hysteresis"},
      {"zavroctl scan --unit ", ""},
      {"zavroctl help sc", "scan"},
  };
  for (const auto& c : cases) {
    std::string words = c.line;
    const bool ends_blank = words.back() == ' ';
    const std::string command = "bash -c 'source " + std::string(path) + "; COMP_WORDS=(" + words +
                                (ends_blank ? "\"\"" : "") +
                                "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zavroctl; echo "
                                "\"${COMPREPLY[*]}\"'";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buffer[4096] = {};
    const std::string got = fgets(buffer, sizeof(buffer), p) ? buffer : "";
    pclose(p);
    EXPECT_EQ(got, std::string(c.expected) + "\n") << c.line;
  }
  std::remove(path);
}

}  // namespace
