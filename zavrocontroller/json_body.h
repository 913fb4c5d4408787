// Reading the JSON body of a command without letting the body decide how
// much stack or time the reading costs, and without exceptions.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>

namespace zavro {

/// Real bodies are one object of two short members, well under 100 bytes.
constexpr std::size_t kMaxJsonBodyBytes = 4096;
/// Real bodies nest one level. The JSON reader recurses once per level and
/// its own limit lies far beyond what a small thread stack survives.
constexpr int kMaxJsonBodyDepth = 32;

/// The text of a member as the JSON library's asString() gives it; empty
/// (no value) when the member is missing or null.
using MemberText = std::optional<std::string>;

/// A command body the dispatcher may read at all: a length that is not
/// negative, and a buffer behind every byte that length claims.
inline bool body_is_readable(const void* in, int in_len) {
  return in_len >= 0 && (in != nullptr || in_len == 0);
}

/// True when `len` bytes at `text` nest arrays and objects deeper than
/// `limit`, counting brackets the way the JSON reader tokenises them
/// (brackets inside strings and comments do not count).
bool nested_deeper_than(const char* text, std::size_t len, int limit);

/// Parses `len` bytes at `text` (no terminating zero needed) and stores in
/// texts[i] the text of member names[i]. A member that is an array or an
/// object has no text: texts[i] is left empty and, when `composite` is given,
/// composite[i] says so; without `composite` the body is refused. Returns
/// false, leaving the outputs unspecified, when the body is refused: longer
/// than kMaxJsonBodyBytes, nested deeper than kMaxJsonBodyDepth, not valid
/// JSON, valid JSON that is neither an object nor null, or anything the JSON
/// library throws. Never throws.
bool read_json_members(const char* text, std::size_t len, std::initializer_list<const char*> names,
                       MemberText* texts, bool* composite = nullptr);

}  // namespace zavro
