/*
 * Takes a raw 16-bit register from a record to the text shown for it: field_value fetches it,
 * reading scales it, value_text picks label or number, and shown_text adds the unit. display_width
 * and padded then align such text by terminal columns instead of bytes, which differ for labels
 * and units outside ASCII.
 */
#include "tool/registers.h"

#include <sstream>

namespace zavroctl {

std::uint16_t field_value(const std::vector<std::uint8_t>& record, const zavro::RegisterSpec& r) {
  // Both bytes of the register must lie inside the record. A shorter record yields 0, which a
  // caller cannot tell from a stored zero.
  if (record.size() < r.offset + sizeof(std::uint16_t)) return 0;
  return zavro::read_register(record.data(), r);
}

double reading(const zavro::RegisterSpec& r, std::uint16_t value) {
  if (r.unit != zavro::Unit::kCelsius) return zavro::shown_value(r, value).number;
  // In single precision, as the report's numbers are.
  const float degrees = static_cast<std::int16_t>(value);
  // The signed cast above makes 65531 into -5, which is -0.5 when the register counts tenths.
  return r.presentation == zavro::Presentation::kTenths ? degrees / 10.0f : degrees;
}

std::string value_text(const zavro::RegisterSpec& r, std::uint16_t value) {
  if (r.presentation == zavro::Presentation::kCoded) return zavro::translate(*r.codes, value);
  std::ostringstream o;
  o << reading(r, value);  // six significant digits: 253 tenths read 25.3
  return o.str();
}

std::string shown_text(const zavro::RegisterSpec& r, std::uint16_t value) {
  const std::string unit = zavro::unit_symbol(r.unit);
  return value_text(r, value) + (unit.empty() ? "" : " " + unit);
}

std::size_t display_width(const std::string& text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the UTF-8 length, and the mask below keeps its payload bits. For 无 (E6
    // 97 A0) the length is 3, the mask 0x0F, and the code point 0x65E0, so two columns.
    std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = length == 1 ? c : c & (0x7F >> length);
    // The second bound stops at the end of the text if a sequence is cut short.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // CJK, Hangul, full-width forms: two columns.
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6);
    width += wide ? 2 : 1;
    i += length;
  }
  return width;
}

std::string padded(const std::string& text, std::size_t width, bool right) {
  const std::size_t w = display_width(text);
  // Text already wider than `width` is returned whole; the test also keeps the unsigned
  // subtraction from wrapping round.
  const std::string fill(w < width ? width - w : 0, ' ');
  return right ? fill + text : text + fill;
}

}  // namespace zavroctl
