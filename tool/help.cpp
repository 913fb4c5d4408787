/*
 * Builds the usage text of the tool and its commands, plus the version strings, by walking the
 * command, option and exit status tables. A table's summary or help text first has its brace
 * placeholders replaced by name lists, then goes through the row layout, which splits it at white
 * space and wraps it again. A command's longer text skips that second step, so the line breaks put
 * in with the names survive there. The version with a build id comes from the notes of the running
 * program in memory.
 */
#include "tool/help.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "tool/cli.h"
#include "tool/profile.h"
#include "tool/serial_rates.h"

namespace zavroctl {

namespace {

/// Where the words of a help row begin, and where lines end.
constexpr std::size_t kTextColumn = 24;
// Counted in bytes, since the code here compares string sizes with it: a character of several
// bytes makes its line wrap early.
constexpr std::size_t kLineWidth = 79;

const char kIntro[] =
    "Drives zavrocontroller.so the way the host does, over a real Modbus line or\n"
    "the built-in controller simulator. The plug-in's own diagnostics show with\n"
    "--verbose.\n";

/// The groups of options the tool's help lists, under their headings.
const std::pair<OptionGroup, const char*> kGroups[] = {
    {OptionGroup::kLine, "Line (name one: --serial, --tcp or --simulate):"},
    {OptionGroup::kDevice, "Device:"},
    {OptionGroup::kOutput, "Output:"},
    {OptionGroup::kGeneral, "General:"},
};

/// `words` filled into lines of at most kLineWidth columns, the first line
/// starting at column `column`, the others at kTextColumn.
std::string filled(const std::string& words, std::size_t column) {
  // Extraction splits at any run of white space, so line breaks already in `words` are lost and
  // only the ones made here remain.
  std::istringstream in(words);
  std::string text;
  for (std::string word; in >> word;) {
    const bool first = text.empty() || text.back() == '\n';
    // The 1 is the space before the word. At column 70 a word of 8 still fits (70 + 1 + 8 = 79),
    // one of 9 moves to the next line. A word is never split, so one longer than 55 overruns its
    // line.
    if (!first && column + 1 + word.size() > kLineWidth) {
      text += "\n" + std::string(kTextColumn, ' ');
      // The indent stands in for the space, so this branch adds none; the word's own length is
      // added below.
      column = kTextColumn;
    } else if (!first || column > kTextColumn) {
      text += " ";
      ++column;
    }
    text += word;
    column += word.size();
  }
  return text;
}

/// One row of help: `left` from column 2, its words from kTextColumn (on the
/// next line when `left` reaches that far).
std::string row(const std::string& left, const std::string& words) {
  // A `left` of 21 characters makes 23 with the margin and gets one space; one of 22 would touch
  // the words, so these start on the next line.
  std::string text = "  " + left;
  if (text.size() + 1 > kTextColumn) {
    text += "\n" + std::string(kTextColumn, ' ');
  } else {
    text += std::string(kTextColumn - text.size(), ' ');
  }
  return text + filled(words, kTextColumn) + "\n";
}

/// `names` separated by commas, broken into lines of at most 78 characters
/// after a first line that already holds `indent` characters.
std::string name_list(const std::vector<std::string>& names, std::size_t indent) {
  // The comma belongs to its item, so it counts towards the width and never starts a line. Items
  // may hold spaces, as the exit statuses do, and are kept whole. Lines after the first start at
  // column 0.
  std::string text;
  std::size_t column = indent;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string item = names[i] + (i + 1 < names.size() ? "," : "");
    if (i > 0 && column + 1 + item.size() > 78) {
      text += "\n";
      column = 0;
    } else if (i > 0) {
      text += " ";
      ++column;
    }
    text += item;
    column += item.size();
  }
  return text;
}

/// The set points, a row each with what they take (in the set command's help).
std::string set_point_rows() {
  std::string rows;
  for (const auto& [name, takes] : set_point_table()) rows += row(name, takes);
  return rows;
}

/// The help with its name lists filled in from the driver's command tables
/// and the serial rates.
std::string with_names(std::string help) {
  std::vector<std::string> rates;
  for (const auto& r : kSerialRates) rates.push_back(std::to_string(r.baud));
  const std::pair<const char*, std::vector<std::string>> lists[] = {
      {"{switches}", switch_names()}, {"{set points}", set_point_names()}, {"{rates}", rates}};
  for (const auto& list : lists) {
    // Searches from the start again after each replacement until the placeholder is gone, so a
    // name must never contain its own placeholder: the loop would not end.
    for (std::size_t at; (at = help.find(list.first)) != std::string::npos;) {
      // On the first line rfind finds no newline and returns npos; adding 1 wraps it to 0, the
      // start of the text.
      const std::size_t line_start = help.rfind('\n', at) + 1;
      help.replace(at, std::strlen(list.first), name_list(list.second, at - line_start));
    }
  }
  // Unlike the lists above, this is replaced once, at its first occurrence, and after them, so
  // placeholders within the inserted rows stay as they are.
  if (const std::size_t at = help.find(kSetPointRows); at != std::string::npos) {
    help.replace(at, std::strlen(kSetPointRows), set_point_rows());
  }
  return help;
}

// `value` may be null for an option that takes none, whereas a command's `args` must point to a
// string, empty when there are none.
std::string option_row(const OptionSpec& o) {
  return row(std::string(o.name) + (o.value ? std::string(" ") + o.value : ""), with_names(o.help));
}

// Options of the group kCommand have no heading in kGroups, so they are absent here and appear in
// their command's own help.
std::string tool_help() {
  std::string text = "usage: zavroctl [line] [device] COMMAND [args] [options]\n";
  text += kIntro;
  text += "\nCommands:\n";
  for (const auto& c : command_specs()) {
    text += row(std::string(c.name) + (*c.args ? std::string(" ") + c.args : ""),
                with_names(c.summary));
  }
  const std::vector<OptionSpec> options = option_specs();
  for (const auto& [group, heading] : kGroups) {
    std::string rows;
    for (const auto& o : options) {
      if (o.group == group) rows += option_row(o);
    }
    // A group without options leaves out its heading too.
    if (!rows.empty()) text += std::string("\n") + heading + "\n" + rows;
  }
  std::vector<std::string> statuses;
  for (const auto& e : exit_statuses())
    statuses.push_back(std::to_string(e.status) + " " + e.brief);
  // 13 is the length of "Exit status: ", which the first line already holds; it must change with
  // those words.
  return text + "\nExit status: " + name_list(statuses, 13) + ".\n" +
         "'zavroctl COMMAND --help' tells more about a command.\n";
}

// Outcomes, options and exit statuses are each printed only if the command has some, so a plain
// command gets its usage line, its text and the closing pointer.
std::string command_help(const CommandSpec& c) {
  std::string text = std::string("usage: zavroctl ") + c.name +
                     (*c.args ? std::string(" ") + c.args : "") + " [options]\n" +
                     with_names(c.about);
  if (c.outcomes) {
    text += "\nIt prints one line, starting with how it ended:\n";
    for (const auto& o : *c.outcomes) {
      text += row(o.words, o.meaning + std::string(" (exit ") + std::to_string(o.status) + ")");
    }
  }
  std::string rows;
  for (const auto& o : option_specs()) {
    if (o.group == OptionGroup::kCommand && belongs_to(o, c.name)) rows += option_row(o);
  }
  if (!rows.empty()) text += "\nOptions:\n" + rows;
  if (!c.exits.empty()) {
    text += "\nExit status:\n";
    for (const auto& e : c.exits) text += row(std::to_string(e.status), e.meaning);
  }
  return text + "\nLine, device and output options, the other exit statuses: 'zavroctl --help'.\n";
}

}  // namespace

// An unknown name gets the tool's help, just as an empty one does; nothing here reports it.
std::string help_text(const std::string& command) {
  for (const auto& c : command_specs()) {
    if (command == c.name) return command_help(c);
  }
  return tool_help();
}

const char* tool_intro() { return kIntro; }

std::vector<std::pair<OptionGroup, const char*>> option_groups() {
  return {std::begin(kGroups), std::end(kGroups)};
}

// Built on the first call and kept until the program ends, so callers may hold the reference. The
// help prints the rows in this order.
const std::vector<ExitStatusRow>& exit_statuses() {
  static const std::vector<ExitStatusRow> rows = {
      {kExitOk, "success or confirmed",
       "every round completed, or the write was confirmed or read back as written"},
      {kExitFailed, "failed",
       "a round failed, or the write was refused or read back as not written"},
      {kExitNoReply, "no reply",
       "no reply to the write, or nothing heard back when it was read back"},
      {kExitNotController, "not this controller",
       "the unit is not this controller, or the peer speaks no Modbus: the write was not sent "
       "(without --force); poll or watch read such a unit"},
      {kExitUsage, "usage",
       "usage error: an unknown command, option or name, a number outside its range, "
       "options that do not go together"},
      {kExitDataErr, "invalid configuration",
       "invalid configuration: not JSON, too large or deep, trailing text, a bad or "
       "duplicate data_id, a bad unit, a page outside 0..255, wrong types"},
      {kExitNoInput, "missing file",
       "missing plug-in, configuration file or history database, or a history database that "
       "cannot be created (a full disk: no space left on device)"},
      {kExitUnavailable, "line unavailable",
       "the serial device cannot be opened or does not take the rate, the connection is "
       "refused, gnuplot is missing, ports finds no serial device; poll or watch lost the line "
       "mid-run and reopening it once did not bring it back"},
      {kExitCantCreate, "cannot create",
       "a file to write exists (without --force) or cannot be written: scan --write-config"},
      {kExitHungUp, "hung up", "hung up (SIGHUP: the terminal closed, an SSH connection dropped)"},
      {kExitInterrupted, "interrupted (Ctrl-C)", "interrupted (Ctrl-C, SIGINT)"},
      {kExitTerminated, "terminated", "terminated (SIGTERM)"},
  };
  return rows;
}

std::vector<std::pair<std::string, std::string>> set_point_table() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& r : profile::kSetPoints)
    rows.emplace_back(set_point_name(r), set_point_values(r));
  return rows;
}

std::string with_name_lists(const std::string& text) { return with_names(text); }

namespace {

/// The linker's build id of the running program (its GNU build-id note), as
/// hex; empty when it has none. It tells two builds of one version apart.
std::string build_id() {
  std::string id;
  // The callback captures nothing, as a C function pointer requires, so the string to fill travels
  // through the `data` argument. A nonzero return ends the iteration.
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& out = *static_cast<std::string*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          // Segment addresses are relative to where the program was loaded, so the load base is
          // added.
          const char* at = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
          const char* end = at + ph.p_memsz;
          while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const char* name = at + sizeof(ElfW(Nhdr));
            // Name and descriptor are each padded to 4 bytes: a name of 5 takes (5 + 3) & ~3 = 8.
            // Without the rounding the next header would be read from the wrong place.
            const char* desc = name + ((note->n_namesz + 3) & ~3u);
            // The size of 4 counts the terminating zero of "GNU", which memcmp compares as well.
            // Other owners can use the same type number, so the name has to match too.
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0) {
              static const char kHex[] = "0123456789abcdef";
              for (std::size_t k = 0; k < note->n_descsz; ++k) {
                const auto byte = static_cast<unsigned char>(desc[k]);
                // High half first: the byte 0xa3 gives "a3".
                out += kHex[byte >> 4];
                out += kHex[byte & 15];
              }
              return 1;
            }
            at = desc + ((note->n_descsz + 3) & ~3u);
          }
        }
        return 1;  // the program is the first object: stop there
      },
      &id);
  return id;
}

}  // namespace

std::string version_text() { return std::string("zavroctl ") + ZAVRO_VERSION + "\n"; }

std::string version_and_build_text() {
  const std::string id = build_id();
  std::string text = version_text();
  // Goes in before the final newline, so the result stays one line; without a build id it equals
  // version_text.
  if (!id.empty()) text.insert(text.size() - 1, " (build " + id + ")");
  return text;
}

}  // namespace zavroctl
