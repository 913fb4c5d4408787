// Reading the JSON body of a command without letting the body decide how
// much stack or time the reading costs, and without exceptions.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "host/json.h"

namespace zavro {

/// Real bodies are one object of two short members, well under 100 bytes.
constexpr std::size_t kMaxJsonBodyBytes = 4096;
/// The most members one reading asks a body for.
constexpr std::size_t kMaxJsonMembers = 4;
/// Real bodies nest one level. The JSON reader recurses once per level and
/// its own limit lies far beyond what a small thread stack survives.
constexpr int kMaxJsonBodyDepth = 32;

/// A command body the dispatcher may read at all: a length that is not
/// negative, and a buffer behind every byte that length claims.
inline bool body_is_readable(const void* in, int in_len) {
  return in_len >= 0 && (in != nullptr || in_len == 0);
}

/// True when `len` bytes at `text` nest arrays and objects deeper than
/// `limit`, counting brackets the way the JSON reader tokenises them
/// (brackets inside strings and comments do not count).
bool nested_deeper_than(const char* text, std::size_t len, int limit);

/// The members a command asks of a JSON body, read once, each as the JSON
/// library's asString() gives it. The texts are views into this object
/// (the parsed body, or the text of a number or a boolean), valid while it
/// lives: a command reads its identifier and value without copying them.
class JsonMembers {
 public:
  JsonMembers() = default;
  JsonMembers(const JsonMembers&) = delete;
  JsonMembers& operator=(const JsonMembers&) = delete;

  /// Parses `len` bytes at `text` (no terminating zero needed) and picks
  /// the members `names` (at most kMaxJsonMembers), member k for names[k].
  /// False, leaving the members unspecified, when the body is refused:
  /// longer than kMaxJsonBodyBytes, nested deeper than kMaxJsonBodyDepth,
  /// not valid JSON, valid JSON that is neither an object nor null, or
  /// anything the JSON library throws. Never throws.
  bool read(const char* text, std::size_t len, std::initializer_list<const char*> names);

  /// Whether member k has a text: present, and not null, an array or an object.
  bool has_text(std::size_t k) const { return members_[k].has_text; }
  /// Whether member k is an array or an object, which have no text.
  bool composite(std::size_t k) const { return members_[k].composite; }
  /// Member k's text; empty when it has none.
  std::string_view text(std::size_t k) const { return members_[k].text; }

 private:
  struct Member {
    bool has_text = false;
    bool composite = false;
    std::string_view text;
  };
  Json::Value root_;
  std::array<Member, kMaxJsonMembers> members_{};
  /// asString() of the members that are numbers or booleans.
  std::array<std::string, kMaxJsonMembers> converted_;
};

}  // namespace zavro
