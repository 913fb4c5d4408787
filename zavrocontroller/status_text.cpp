#include "zavrocontroller/status_text.h"

#include <cstring>

#include "device/decimal.h"

namespace zavro {
namespace {

/// Members of the document: the registers, then the update time.
constexpr std::size_t kMembers = kRegisterCount + 1;
constexpr std::uint8_t kUpdateTimeMember = kRegisterCount;

char* put(char* out, const char* text, std::size_t n) {
  std::memcpy(out, text, n);
  return out + n;
}

char* put_hex4(char* out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out++ = '\\';
  *out++ = 'u';
  for (int shift = 12; shift >= 0; shift -= 4) *out++ = kHex[(unit >> shift) & 0xF];
  return out;
}

/// The members in the writer's order, which is its map's: keys compared
/// byte by byte. Each member's text up to its value ('{' or ',', the quoted
/// key, ':') is escaped once per process, not once per text.
struct Layout {
  std::uint8_t member[kMembers];
  std::uint16_t prefix_end[kMembers];
  char prefixes[kMembers * 48];  // a key has at most 6 characters

  Layout() {
    const char* keys[kMembers];
    for (std::size_t i = 0; i < kRegisterCount; ++i) keys[i] = kRegisterMap[i].label;
    keys[kUpdateTimeMember] = kUpdateTimeLabel;
    for (std::size_t i = 0; i < kMembers; ++i) {
      // Insertion sort: 24 members, once.
      std::size_t j = i;
      for (; j > 0 && std::strcmp(keys[member[j - 1]], keys[i]) > 0; --j) member[j] = member[j - 1];
      member[j] = static_cast<std::uint8_t>(i);
    }
    char* p = prefixes;
    for (std::size_t i = 0; i < kMembers; ++i) {
      *p++ = i == 0 ? '{' : ',';
      p = write_quoted(p, keys[member[i]]);
      *p++ = ':';
      prefix_end[i] = static_cast<std::uint16_t>(p - prefixes);
    }
  }
};

/// The integer `value` as the writer writes a double that holds it.
char* write_integral(char* out, std::uint32_t value) {
  out = write_decimal(out, value);
  return put(out, ".0", 2);
}

/// `value` / 10 in single precision, widened, in `%.17g` form: the float's
/// exact binary value m / 2^k is expanded digit by digit in 32-bit integers
/// and rounded to 17 significant digits (half to even, as printf rounds).
char* write_tenths(char* out, std::uint32_t value) {
  const std::uint32_t whole = value / 10;
  const std::uint32_t tenths = value % 10;
  if (tenths == 0) return write_integral(out, whole);

  // Exponent e of the quotient (2^e <= value / 10 < 2^(e+1)), so that the
  // float's 24-bit significand is m = round(value / 10 * 2^k), k = 23 - e.
  // Below 1 the exponent is -4 (0.1) to -1 (0.5 to 0.9).
  static constexpr int kSmallExponent[10] = {0, -4, -3, -2, -2, -1, -1, -1, -1, -1};
  const int exponent = whole != 0 ? 31 - __builtin_clz(whole) : kSmallExponent[tenths];
  int k = 23 - exponent;  // 11..27: tenths << k and a fraction * 10 fit 32 bits
  const std::uint32_t scaled_tenths = tenths << k;
  std::uint32_t m = (whole << k) + scaled_tenths / 10;
  const std::uint32_t rest = scaled_tenths % 10;
  if (rest > 5 || (rest == 5 && (m & 1) != 0)) ++m;
  if (m == (1u << 24)) {
    m >>= 1;
    --k;
  }

  char digits[24];
  char* const first = digits + 1;  // room for a carry into a new leading digit
  char* end = first;
  const std::uint32_t integer = m >> k;
  if (integer != 0) end = write_decimal(end, integer);
  char* const point = end;
  int significant = static_cast<int>(end - first);
  const std::uint32_t mask = (1u << k) - 1;
  std::uint32_t fraction = m & mask;
  while (fraction != 0 && significant < 17) {
    fraction *= 10;
    const char digit = static_cast<char>(fraction >> k);
    fraction &= mask;
    *end++ = static_cast<char>('0' + digit);
    if (significant != 0 || digit != 0) ++significant;
  }
  char* begin = first;
  const std::uint32_t half = 1u << (k - 1);
  if (fraction > half || (fraction == half && ((end[-1] - '0') & 1) != 0)) {
    char* d = end;
    while (d != first && d[-1] == '9') *--d = '0';
    if (d != first) {
      ++d[-1];
    } else {
      *--begin = '1';
    }
  }
  // printf drops the fraction's trailing zeros; the writer then marks an
  // integral value with ".0".
  while (end != point && end[-1] == '0') --end;
  if (begin == point) *out++ = '0';
  out = put(out, begin, static_cast<std::size_t>(point - begin));
  *out++ = '.';
  if (end == point) {
    *out++ = '0';
    return out;
  }
  return put(out, point, static_cast<std::size_t>(end - point));
}

char* write_update_time(char* out, const ZavroController_Data_t& r) {
  *out++ = '"';
  out = write_decimal(out, std::uint32_t{r.update_year});
  *out++ = '-';
  out = write_decimal(out, std::uint32_t{r.update_month});
  *out++ = '-';
  out = write_decimal(out, std::uint32_t{r.update_day});
  *out++ = ' ';
  out = write_decimal(out, std::uint32_t{r.update_hour});
  *out++ = ':';
  out = write_decimal(out, std::uint32_t{r.update_minute});
  *out++ = ':';
  out = write_decimal(out, std::uint32_t{r.update_second});
  *out++ = '"';
  return out;
}

}  // namespace

char* write_quoted(char* out, const char* utf8) {
  *out++ = '"';
  const auto* c = reinterpret_cast<const unsigned char*>(utf8);
  while (*c != 0) {
    std::uint32_t code = *c++;
    if (code >= 0x80) {
      // Lead byte 110xxxxx, 1110xxxx or 11110xxx, then 10xxxxxx bytes.
      const int more = code >= 0xF0 ? 3 : code >= 0xE0 ? 2 : 1;
      code &= 0x3Fu >> more;
      for (int i = 0; i < more; ++i) code = (code << 6) | (*c++ & 0x3Fu);
      if (code >= 0x10000) {
        code -= 0x10000;
        out = put_hex4(out, 0xD800 + (code >> 10));
        out = put_hex4(out, 0xDC00 + (code & 0x3FF));
      } else {
        out = put_hex4(out, code);
      }
      continue;
    }
    switch (code) {
      case '"':
        out = put(out, "\\\"", 2);
        break;
      case '\\':
        out = put(out, "\\\\", 2);
        break;
      case '\b':
        out = put(out, "\\b", 2);
        break;
      case '\f':
        out = put(out, "\\f", 2);
        break;
      case '\n':
        out = put(out, "\\n", 2);
        break;
      case '\r':
        out = put(out, "\\r", 2);
        break;
      case '\t':
        out = put(out, "\\t", 2);
        break;
      default:
        if (code < 0x20) {
          out = put_hex4(out, code);
        } else {
          *out++ = static_cast<char>(code);
        }
    }
  }
  *out++ = '"';
  return out;
}

char* write_presented(char* out, const RegisterSpec& reg, std::uint16_t value) {
  switch (reg.presentation) {
    case Presentation::kCoded:
      return write_quoted(out, translate(*reg.codes, value));
    case Presentation::kTenths:
      return write_tenths(out, value);
    case Presentation::kNumber:
      break;
  }
  return write_integral(out, value);
}

void write_status_text(const ZavroController_Data_t& record, std::string& out) {
  static const Layout layout;
  char text[kStatusTextCapacity];
  char* p = text;
  std::size_t prefix_begin = 0;
  for (std::size_t i = 0; i < kMembers; ++i) {
    p = put(p, layout.prefixes + prefix_begin, layout.prefix_end[i] - prefix_begin);
    prefix_begin = layout.prefix_end[i];
    const std::uint8_t member = layout.member[i];
    if (member == kUpdateTimeMember) {
      p = write_update_time(p, record);
      continue;
    }
    const RegisterSpec& reg = kRegisterMap[member];
    p = write_presented(p, reg, read_register(&record, reg));
  }
  *p++ = '}';
  *p++ = '\n';
  out.assign(text, static_cast<std::size_t>(p - text));
}

}  // namespace zavro
