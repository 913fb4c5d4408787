// The tool's own output. The plug-in writes its diagnostics to standard
// output; the tool keeps the original standard output for itself and points
// descriptor 1 at standard error, so what it prints stays clean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/json.h"
#include "tool/cli.h"

namespace zavroctl {

/// Saves the original standard output for out() and points descriptor 1
/// (and so the plug-in's std::cout) at standard error. Call once, first.
void take_standard_output();

/// Sends the plug-in's diagnostics nowhere (--quiet).
void drop_plugin_output();

/// The descriptor the tool's own standard output goes to.
int out_descriptor();

/// TERM says the terminal takes no escape sequences (an editor's shell
/// buffer): no colours, no cursor movement.
bool dumb_terminal();

/// Whether the tool's output uses colours and video attributes: --color,
/// and for auto a terminal on standard output and no NO_COLOR.
void choose_color(Color color);
bool color_on();
/// `text` in the SGR attributes `sgr` ("1" bold, "7" reverse, "31" red,
/// "2" dim) when colour is on, else as it is.
std::string styled(const char* sgr, const std::string& text);

/// Now as ISO 8601 local time with its UTC offset,
/// "2026-12-16T14:50:01.250+01:00".
std::string iso_time_now();

/// Writes `text` to the tool's standard output, flushed.
void out(const std::string& text);
/// Writes `text` to standard error, flushed.
void err(const std::string& text);

/// Bytes as lowercase hex, no separators.
std::string hex(const std::uint8_t* bytes, std::size_t length);

/// `value` as one line of JSON, with non-ASCII text kept as UTF-8.
std::string json_line(const Json::Value& value);

/// A JSON line of the tool: an object with its members in the order they
/// were added (jsoncpp sorts them by key), starting with its "type" and the
/// "time" it was made.
class OrderedObject {
 public:
  explicit OrderedObject(const char* type);
  OrderedObject& add(const std::string& key, const Json::Value& value);
  /// A member whose value is JSON text made elsewhere.
  OrderedObject& add_json(const std::string& key, const std::string& json_text);
  std::string line() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

}  // namespace zavroctl
