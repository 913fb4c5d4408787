/*
 * Builds the bash completion script as one string, appended in the order bash runs it, from the
 * option and command tables. Options are first sorted by what their value completes to, and
 * value_words supplies the word lists. The script then finds the command already typed and
 * completes the value of the option before the cursor. Failing that, it offers option names,
 * command names or a command's first argument.
 */
#include "tool/completion.h"

#include <vector>

#include "tool/cli.h"
#include "tool/profile.h"
#include "tool/serial_rates.h"

namespace zavroctl {

namespace {

// The separator goes in front of a word only once there is text: {"set", "write"} with "|" gives
// "set|write", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& words, const char* separator) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : separator) + w;
  return text;
}

/// The words that complete an option's value; empty when nothing is offered.
std::string value_words(const OptionSpec& o) {
  std::vector<std::string> words;
  switch (o.kind) {
    case ValueKind::kChoices: {
      std::string choices = o.value;
      // compgen -W splits its list at blanks, so a table entry "a|b|c" has to become "a b c".
      for (std::size_t at; (at = choices.find('|')) != std::string::npos;) choices[at] = ' ';
      return choices;
    }
    case ValueKind::kRate:
      for (const auto& r : kSerialRates) words.push_back(std::to_string(r.baud));
      return joined(words, " ");
    case ValueKind::kField:
      for (const auto& r : profile::kRegisters) words.push_back(r.field);
      return joined(words, " ");
    default:
      return "";
  }
}

}  // namespace

std::string bash_completion() {
  const std::vector<OptionSpec> options = option_specs();
  std::vector<std::string> commands, files, free_text, general;
  for (const auto& c : command_specs()) commands.push_back(c.name);
  std::string values;  // the case arms of options whose values complete to words
  for (const auto& o : options) {
    if (o.group != OptionGroup::kCommand) general.push_back(o.name);
    // An option without a value gets no case arm, so after it the script goes on to option and
    // command names.
    if (o.value == nullptr) continue;
    if (o.kind == ValueKind::kFile) {
      files.push_back(o.name);
    } else if (o.kind == ValueKind::kText) {
      free_text.push_back(o.name);
    } else {
      // An option with no words to offer still gets its arm: the return keeps command names from
      // being offered where its value belongs.
      values += std::string("    ") + o.name + ") COMPREPLY=($(compgen -W \"" + value_words(o) +
                "\" -- \"$cur\")); return ;;\n";
    }
  }
  std::string script = "# bash completion for zavroctl, made by 'zavroctl completion'.\n";
  script += "_zavroctl() {\n";
  script += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  script += "  local command=\"\" words i\n";
  // Stops before the word at the cursor, so a command name still being typed is completed as a
  // command.
  script += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  script += "    case \"${COMP_WORDS[i]}\" in\n";
  script += "      " + joined(commands, "|") + ") command=\"${COMP_WORDS[i]}\"; break ;;\n";
  script += "    esac\n  done\n";
  script += "  case \"$prev\" in\n";
  script += "    " + joined(files, "|") + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
  script += values;
  script += "    " + joined(free_text, "|") + ") return ;;\n";
  script += "  esac\n";
  script += "  if [[ \"$cur\" == -* ]]; then\n";
  script += "    case \"$command\" in\n";
  for (const auto& c : command_specs()) {
    std::vector<std::string> names;
    for (const auto& o : options) {
      if (belongs_to(o, c.name)) names.push_back(o.name);
    }
    script += std::string("      ") + c.name + ") words=\"" + joined(names, " ") + "\" ;;\n";
  }
  script += "      *) words=\"" + joined(general, " ") + "\" ;;\n";
  script += "    esac\n";
  script += "    COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n";
  script += "  elif [ -z \"$command\" ]; then\n";
  script += "    COMPREPLY=($(compgen -W \"" + joined(commands, " ") + "\" -- \"$cur\"))\n";
  script += "  else\n";
  script += "    case \"$command\" in\n";
  for (const auto& c : command_specs()) {
    if (c.argument_words == nullptr) continue;
    const std::string command = c.name;
    // Tests the word just before the cursor, so only the first argument completes: after "switch"
    // the words are offered, after "switch on" none are.
    script += "      " + command + ") [ \"$prev\" = " + command +
              " ] && COMPREPLY=($(compgen -W \"" + joined(c.argument_words(), " ") +
              "\" -- \"$cur\")) ;;\n";
  }
  script += "    esac\n  fi\n}\n";
  script += "complete -F _zavroctl zavroctl\n";
  return script;
}

}  // namespace zavroctl
