// The registers of a record as the tool shows them: read at their offset and
// presented as the status report presents them. How a register is presented
// and its unit are the register map's (zavrocontroller/register_map.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zavrocontroller/register_map.h"

namespace zavroctl {

/// The register's raw value in a published record.
std::uint16_t field_value(const std::vector<std::uint8_t>& record, const zavro::RegisterSpec& r);

/// The value as the status report shows it: a label, tenths as degrees, or
/// the number.
std::string value_text(const zavro::RegisterSpec& r, std::uint16_t value);

/// The value as a quantity (tenths as degrees), for plots and trends.
double quantity(const zavro::RegisterSpec& r, std::uint16_t value);

/// Columns a text takes in a terminal (wide East Asian characters take two).
std::size_t display_width(const std::string& text);

/// `text` padded with spaces to `width` columns (left-aligned, or right-aligned).
std::string padded(const std::string& text, std::size_t width, bool right = false);

}  // namespace zavroctl
