// The status report's text written straight from the record: byte for byte
// what Json::FastWriter writes for the status document, without building
// the document and without the C library's number formatting or the
// allocations of the writer's growing string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zavrocontroller/record.h"
#include "zavrocontroller/register_map.h"

namespace zavro {

/// Longest status text: the keys (92 characters, 6 bytes each escaped), 16
/// numbers of at most 7 bytes, the tenths (at most 19), the six coded labels
/// (at most 44 bytes quoted), the time (at most 27) and the punctuation, about
/// 950 bytes. The test writes the longest document there is.
constexpr std::size_t kStatusTextCapacity = 1280;

/// The status text of `record` (its update time included), with the
/// writer's closing newline. Reuses the capacity `out` already has.
void write_status_text(const ZavroController_Data_t& record, std::string& out);

/// One register's value as the writer writes the document's member: a coded
/// label as a quoted string, a number as the single-precision value widened
/// to double in `%.17g` form with ".0" after an integral value. Returns the
/// end of the text; at most kPresentedCapacity bytes.
char* write_presented(char* out, const RegisterSpec& reg, std::uint16_t value);
constexpr std::size_t kPresentedCapacity = 64;

/// `utf8` (valid UTF-8) as the writer quotes a string: '"' and '\\'
/// escaped, control characters as short or \u00xx escapes, every character
/// beyond ASCII as \uxxxx (a surrogate pair beyond the basic plane).
/// At most 2 + 6 * strlen(utf8) bytes.
char* write_quoted(char* out, const char* utf8);

}  // namespace zavro
