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
  // The magnitude is taken in unsigned arithmetic so the most negative value
  // has one too; digits go straight into the line, from its end.
  const bool negative = value < 0;
  const unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                                : static_cast<unsigned long long>(value);
  std::size_t digits = 1;
  for (unsigned long long rest = magnitude; rest >= 10; rest /= 10) ++digits;
  char* const number = line + kText + (negative ? 1 : 0);
  if (negative) line[kText] = '-';
  unsigned long long rest = magnitude;
  for (std::size_t i = digits; i-- > 0; rest /= 10) number[i] = static_cast<char>('0' + rest % 10);
  number[digits] = '\n';
  const std::size_t n = static_cast<std::size_t>(number + digits + 1 - line);
  // What write() then flush() do, under one sentry instead of two.
  std::ostream& out = std::cout;
  const std::ostream::sentry ready(out);
  if (!ready) return;
  const auto length = static_cast<std::streamsize>(n);
  if (out.rdbuf()->sputn(line, length) != length || out.rdbuf()->pubsync() == -1) {
    out.setstate(std::ios_base::badbit);
  }
}

}  // namespace zavro
