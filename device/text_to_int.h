// Integer settings and command values are read from text the way C atoi reads
// it, but without atoi's undefined behaviour on overflow.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

namespace zavro {

/// Skips leading white space, takes an optional sign and the decimal digits
/// that follow, stops at the first other character; no digits gives 0.
/// A number outside the int range is clamped to INT_MIN or INT_MAX.
inline int text_to_int(const char* s, std::size_t len) {
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < len && space(s[i])) ++i;
  bool negative = false;
  if (i < len && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::int64_t magnitude = 0;
  const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT_MIN) : INT_MAX;
  for (; i < len && s[i] >= '0' && s[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (s[i] - '0');
    if (magnitude > limit) {
      magnitude = limit;
      // keep consuming digits; the result stays clamped
    }
  }
  return static_cast<int>(negative ? -magnitude : magnitude);
}

inline int text_to_int(const std::string& s) { return text_to_int(s.data(), s.size()); }

}  // namespace zavro
