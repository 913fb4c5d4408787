// The tool's own output. The plug-in writes its diagnostics to standard
// output; the tool keeps the original standard output for itself and points
// descriptor 1 at standard error, so what it prints stays clean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/json.h"

namespace zavroctl {

/// Saves the original standard output for out() and points descriptor 1
/// (and so the plug-in's std::cout) at standard error. Call once, first.
void take_standard_output();

/// The descriptor the tool's own standard output goes to.
int out_descriptor();

/// Writes `text` to the tool's standard output, flushed.
void out(const std::string& text);
/// Writes `text` to standard error, flushed.
void err(const std::string& text);

/// Bytes as lowercase hex, no separators.
std::string hex(const std::uint8_t* bytes, std::size_t length);

/// `value` as one line of JSON, with non-ASCII text kept as UTF-8.
std::string json_line(const Json::Value& value);

/// A JSON object written with its members in the order they were added
/// (jsoncpp sorts them by key), one line.
class OrderedObject {
 public:
  OrderedObject& add(const std::string& key, const Json::Value& value);
  std::string line() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

}  // namespace zavroctl
