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

/// The value as a number: tenths as degrees, and a temperature as the signed
/// 16-bit number it is (a set point of -5 is written as 65531). The plug-in's
/// own report shows the plain reading; this is the tool's, for people.
double reading(const zavro::RegisterSpec& r, std::uint16_t value);

/// The value as the tool shows it: a coded value's label, or the reading to
/// six significant digits (253 tenths read 25.3).
std::string value_text(const zavro::RegisterSpec& r, std::uint16_t value);

/// value_text with the register's unit, "25.3 °C", "55 %".
std::string shown_text(const zavro::RegisterSpec& r, std::uint16_t value);

/// Columns a text takes in a terminal (wide East Asian characters take two).
std::size_t display_width(const std::string& text);

/// `text` padded with spaces to `width` columns (left-aligned, or right-aligned).
std::string padded(const std::string& text, std::size_t width, bool right = false);

}  // namespace zavroctl
