// Decimal digits of an unsigned integer, written without the C library. On
// the unit a 64-bit division is a library call of a hundred-odd
// instructions per digit, so values that fit 32 bits are divided in 32 bits.
#pragma once

#include <cstdint>
#include <type_traits>

namespace zavro {

/// Writes `value` in decimal at `out` and returns the end of the digits.
/// Division is in the narrowest of 32 or 64 bits that holds the type.
template <class Unsigned>
char* write_decimal(char* out, Unsigned value) {
  static_assert(std::is_unsigned<Unsigned>::value, "unsigned values only");
  using Word = std::conditional_t<(sizeof(Unsigned) <= sizeof(std::uint32_t)), std::uint32_t,
                                  unsigned long long>;
  Word rest = value;
  char reversed[20];
  int n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0);
  while (n > 0) *out++ = reversed[--n];
  return out;
}

}  // namespace zavro
