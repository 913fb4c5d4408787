#include "zavrocontroller/json_body.h"

#include "host/json.h"

namespace zavro {

// The scan follows the reader's tokeniser: a string runs to the next
// unescaped quote, a block comment from "/*" to the next "*/" after it, a line
// comment from "//" to the next line end ('\n' or '\r'). Up to the reader's
// first error it therefore sees the same brackets; after that error the
// reader only skips tokens and no longer recurses.
bool nested_deeper_than(const char* text, std::size_t len, int limit) {
  int depth = 0;
  std::size_t i = 0;
  while (i < len) {
    const char c = text[i++];
    switch (c) {
      case '"':
        while (i < len) {
          const char d = text[i++];
          if (d == '\\') {
            if (i < len) ++i;
          } else if (d == '"') {
            break;
          }
        }
        break;
      case '/':
        if (i < len && text[i] == '*') {
          ++i;
          while (i + 1 < len && !(text[i] == '*' && text[i + 1] == '/')) ++i;
          i = i + 1 < len ? i + 2 : len;
        } else if (i < len && text[i] == '/') {
          while (i < len && text[i] != '\n' && text[i] != '\r') ++i;
        }
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool read_json_members(const char* text, std::size_t len, std::initializer_list<const char*> names,
                       MemberText* texts, bool* composite) {
  if (len > kMaxJsonBodyBytes) return false;
  if (text == nullptr) text = "";
  if (nested_deeper_than(text, len, kMaxJsonBodyDepth)) return false;
  try {
    Json::Reader reader;
    Json::Value root;
    if (!reader.parse(text, text + len, root, true)) return false;
    if (!root.isObject() && !root.isNull()) return false;
    const Json::Value& body = root;  // const: reading a member adds none
    for (const char* name : names) {
      const Json::Value& member = body[name];
      const bool has_no_text = member.isArray() || member.isObject();
      if (has_no_text && composite == nullptr) return false;
      if (composite != nullptr) *composite++ = has_no_text;
      if (member.isNull() || has_no_text) {
        texts->reset();
      } else {
        *texts = member.asString();
      }
      ++texts;
    }
    return true;
  } catch (...) {
    return false;
  }
}
#pragma GCC diagnostic pop

}  // namespace zavro
