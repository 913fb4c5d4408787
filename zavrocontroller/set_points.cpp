// Set-point commands, code 310: a JSON object naming the value by
// "signal_id" and giving the new raw register value in "SetValue".
#include <cstdint>

#include "device/text_to_int.h"
#include "zavrocontroller/command_tables.h"
#include "zavrocontroller/io_codes.h"
#include "zavrocontroller/json_body.h"
#include "zavrocontroller/zavro_controller.h"

int ZavroController::set_point_command(int code, const void* in, int in_len, void* out, int out_len,
                                       int& out_size) {
  if (!zavro::body_is_readable(in, in_len)) return -1;
  start_command(zavro::io::kSetPoint);

  zavro::JsonMembers body;
  if (!body.read(static_cast<const char*>(in), static_cast<std::size_t>(in_len),
                 {"signal_id", "SetValue"}) ||
      body.composite(0)) {
    return -1;
  }
  const zavro::SetPointCommand* row =
      body.has_text(0) ? zavro::find_command(zavro::kSetPointCommands, body.text(0)) : nullptr;
  // The value is read only for a row that takes it: an array or an object
  // there is refused, while a body no row matches goes to the host as it is.
  if (row != nullptr && body.composite(1)) return -1;
  if (row != nullptr && body.has_text(1)) {
    // No scaling and no range check: the register takes the low 16 bits. The
    // echo is compared against them, so the signed reading of the pattern
    // confirms as well as the unsigned one.
    const std::string_view value = body.text(1);
    const std::uint16_t pattern =
        static_cast<std::uint16_t>(zavro::text_to_int(value.data(), value.size()));
    // A second command start, port opening included, on purpose: the row's
    // own step begins as a command of its own, as this device has always
    // done it, so a host sees two OpenPort calls for a set point (a switch
    // row takes its step without one).
    start_command(row->step);
    write_register(*row->reg, pattern, static_cast<std::int16_t>(pattern));
  }
  return QorvVDevice::DeviceIoControl(code, in, in_len, out, out_len, out_size);
}
