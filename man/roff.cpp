#include "man/roff.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace zman {

namespace {

/// `text` in upper case (section headings, the page's name).
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

/// Each line of `text` escaped, and kept from starting with a control
/// character. In filled text leading blanks go: a help text's indented
/// lines (its JSON samples) are laid out for a terminal, and the page fills
/// them anew.
std::string escaped_lines(const std::string& text, bool filled) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (filled) line.erase(0, std::min(line.find_first_not_of(' '), line.size()));
    const std::string e = RoffPage::escaped(line);
    out += (!e.empty() && (e[0] == '.' || e[0] == '\'') ? "\\&" : "") + e + "\n";
  }
  return out;
}

}  // namespace

RoffPage::RoffPage(const std::string& name, int section, const std::string& source) {
  // No hyphenation and a ragged right edge: option names stay whole.
  text_ = ".TH " + upper(name) + " " + std::to_string(section) + " \"\" \"" + escaped(source) +
          "\" \"User Commands\"\n.nh\n.ad l\n";
}

std::string RoffPage::escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";  // a minus, so that an option copied from the page works
    } else if (c == ',') {
      out += ",\\:";  // a JSON sample may break after a comma, not run past the margin
    } else {
      out += c;
    }
  }
  return out;
}

RoffPage& RoffPage::section(const std::string& heading) {
  text_ += ".SH " + upper(escaped(heading)) + "\n";
  return *this;
}

RoffPage& RoffPage::subsection(const std::string& heading) {
  text_ += ".SS " + escaped(heading) + "\n";
  return *this;
}

RoffPage& RoffPage::paragraph(const std::string& text) {
  text_ += ".PP\n" + escaped_lines(text, true);
  return *this;
}

RoffPage& RoffPage::tagged(const std::string& bold, const std::string& italic,
                           const std::string& text) {
  text_ += ".TP\n\\fB" + escaped(bold) + "\\fR";
  if (!italic.empty()) text_ += " \\fI" + escaped(italic) + "\\fR";
  text_ += "\n" + escaped_lines(text, true);
  return *this;
}

RoffPage& RoffPage::table(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t widest = 0;
  for (const auto& row : rows) {
    // Columns, not bytes: a label of wide characters takes two each.
    std::size_t width = 0;
    for (const char c : row.first) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    widest = std::max(widest, width);
  }
  // In its own relative inset: .RE gives the tagged paragraphs after it the
  // indent they had before.
  text_ += ".PP\n.RS 0\n.PD 0\n";
  for (const auto& [left, words] : rows) {
    text_ += ".TP " + std::to_string(widest + 2) + "n\n\\fB" + escaped(left) + "\\fR\n" +
             escaped_lines(words, true);
  }
  text_ += ".PD\n.RE\n";
  return *this;
}

RoffPage& RoffPage::verbatim(const std::string& lines) {
  text_ += ".PP\n.RS 4\n.nf\n" + escaped_lines(lines, false) + ".fi\n.RE\n";
  return *this;
}

}  // namespace zman
