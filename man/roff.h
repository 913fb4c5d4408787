// A manual page in the man macros, written from the tools' own tables: the
// few constructs the pages use, each escaping what it is given, so a table's
// text never reads as a request or an escape.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zman {

class RoffPage {
 public:
  /// .TH NAME SECTION with the program's version as its source.
  RoffPage(const std::string& name, int section, const std::string& source);

  /// A section (.SH) or a subsection (.SS).
  RoffPage& section(const std::string& heading);
  RoffPage& subsection(const std::string& heading);
  /// A paragraph of filled text.
  RoffPage& paragraph(const std::string& text);
  /// A tagged paragraph (.TP): `bold` (an option or a status) then `italic`
  /// (its value, if any) as the tag, `text` below it.
  RoffPage& tagged(const std::string& bold, const std::string& italic, const std::string& text);
  /// A table of two columns, a row per pair: `left` in bold, its text
  /// beside it in a column as wide as the widest left cell, no blank line
  /// between rows.
  RoffPage& table(const std::vector<std::pair<std::string, std::string>>& rows);
  /// Lines shown as they are (.nf), in a relative indent: a command line.
  RoffPage& verbatim(const std::string& lines);
  /// Text as it goes into a line of the page, escaped: a minus for each
  /// hyphen, and a place to break the line after each comma.
  static std::string escaped(const std::string& text);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace zman
