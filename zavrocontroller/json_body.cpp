#include "zavrocontroller/json_body.h"

#include <array>
#include <string_view>

#include "host/json.h"

namespace zavro {

// The scan follows the reader's tokeniser: a string runs to the next
// unescaped quote, a block comment from "/*" to the next "*/" after it, a line
// comment from "//" to the next line end ('\n' or '\r'). Up to the reader's
// first error it therefore sees the same brackets; after that error the
// reader only skips tokens and no longer recurses.
namespace {

/// The bytes the scan below acts on; every other byte is passed at once.
constexpr std::array<bool, 256> kActive = [] {
  std::array<bool, 256> active{};
  for (const unsigned char c : {'"', '/', '[', '{', ']', '}'}) active[c] = true;
  return active;
}();

}  // namespace

bool nested_deeper_than(const char* text, std::size_t len, int limit) {
  // Each level takes a byte: a shorter body cannot go deeper.
  if (limit >= 0 && len <= static_cast<std::size_t>(limit)) return false;
  int depth = 0;
  std::size_t i = 0;
  while (i < len) {
    const char c = text[i++];
    if (!kActive[static_cast<unsigned char>(c)]) continue;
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
      default:  // ']' or '}'
        if (depth > 0) --depth;
        break;
    }
  }
  return false;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool JsonMembers::read(const char* text, std::size_t len,
                       std::initializer_list<const char*> names) {
  const std::size_t count = names.size();
  if (count > kMaxJsonMembers) return false;
  if (len > kMaxJsonBodyBytes) return false;
  if (text == nullptr) text = "";
  if (nested_deeper_than(text, len, kMaxJsonBodyDepth)) return false;
  try {
    Json::Reader reader;
    if (!reader.parse(text, text + len, root_, true)) return false;
    if (!root_.isObject() && !root_.isNull()) return false;
    // The body's members are walked once and matched against the names (a
    // body has a member or two): no lookup in the object's tree per name. A
    // name the body lacks stays without text, as the object's null member.
    const Json::Value* found[kMaxJsonMembers] = {};
    const Json::Value& body = root_;
    if (body.isObject()) {
      for (auto it = body.begin(); it != body.end(); ++it) {
        const char* end = nullptr;
        const char* key = it.memberName(&end);
        const std::string_view key_text(key, static_cast<std::size_t>(end - key));
        for (std::size_t k = 0; k < count; ++k) {
          if (key_text == names.begin()[k]) found[k] = &*it;
        }
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      Member& m = members_[k];
      m = Member{};
      const Json::Value* value = found[k];
      if (value == nullptr || value->isNull()) continue;
      m.composite = value->isArray() || value->isObject();
      if (m.composite) continue;
      m.has_text = true;
      // A string is its own bytes; anything else as the library writes it.
      const char* begin = nullptr;
      const char* end = nullptr;
      if (value->isString() && value->getString(&begin, &end)) {
        m.text = std::string_view(begin, static_cast<std::size_t>(end - begin));
      } else {
        converted_[k] = value->asString();
        m.text = converted_[k];
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}
#pragma GCC diagnostic pop

}  // namespace zavro
