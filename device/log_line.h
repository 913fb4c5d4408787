// Diagnostics lines of the form "<text><number>" on the hot paths (every
// request, every round end). The line is formatted on the stack and handed to
// the stream in one write and one flush: the same bytes as inserting the text,
// the number and std::endl, for a fraction of the stream calls.
#pragma once

#include <cstddef>
#include <cstring>
#include <iostream>
#include <type_traits>

#include "device/decimal.h"

namespace zavro {

/// Writes `text`, `value` in decimal and a newline to standard output, then
/// flushes. `text` is a short literal.
template <std::size_t K, class Integer>
void log_line(const char (&text)[K], Integer value) {
  constexpr std::size_t kText = K - 1;
  char line[kText + 24];
  std::memcpy(line, text, kText);
  // The magnitude is taken in unsigned arithmetic so the most negative value
  // has one too, and in 32 bits whenever the type fits them.
  using Magnitude = std::common_type_t<unsigned, std::make_unsigned_t<Integer>>;
  const bool negative = value < 0;
  const Magnitude magnitude =
      negative ? Magnitude{0} - static_cast<Magnitude>(value) : static_cast<Magnitude>(value);
  char* end = line + kText;
  if (negative) *end++ = '-';
  end = write_decimal(end, magnitude);
  *end++ = '\n';
  const std::size_t n = static_cast<std::size_t>(end - line);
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
