// Diagnostics lines of the form "<text><number>" on the hot paths (every
// request, every round end). The line is formatted on the stack and handed to
// the stream in one write and one flush: the same bytes as inserting the text,
// the number and std::endl, for a fraction of the stream calls.
#pragma once

#include <cstddef>
#include <cstring>
#include <iostream>

namespace zavro {

/// Writes `text`, `value` in decimal and a newline to standard output, then
/// flushes. `text` is a short literal.
template <std::size_t K, class Integer>
void log_line(const char (&text)[K], Integer value) {
  constexpr std::size_t kText = K - 1;
  char line[kText + 24];
  std::memcpy(line, text, kText);
  // Digits are produced from the end; the magnitude is taken in unsigned
  // arithmetic so the most negative value has one too.
  char digits[22];
  char* end = digits + sizeof digits;
  char* p = end;
  const bool negative = value < 0;
  unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                          : static_cast<unsigned long long>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  const std::size_t n = static_cast<std::size_t>(end - p);
  std::memcpy(line + kText, p, n);
  line[kText + n] = '\n';
  // What write() then flush() do, under one sentry instead of two.
  std::ostream& out = std::cout;
  const std::ostream::sentry ready(out);
  if (!ready) return;
  const auto length = static_cast<std::streamsize>(kText + n + 1);
  if (out.rdbuf()->sputn(line, length) != length || out.rdbuf()->pubsync() == -1) {
    out.setstate(std::ios_base::badbit);
  }
}

}  // namespace zavro
