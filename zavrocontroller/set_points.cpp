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

  zavro::MemberText texts[2];
  bool composite[2];
  if (!zavro::read_json_members(static_cast<const char*>(in), static_cast<std::size_t>(in_len),
                                {"signal_id", "SetValue"}, texts, composite) ||
      composite[0]) {
    return -1;
  }
  const zavro::MemberText& signal_id = texts[0];
  const zavro::MemberText& set_value = texts[1];
  const zavro::SetPointCommand* row =
      signal_id ? zavro::find_command(zavro::kSetPointCommands, *signal_id) : nullptr;
  // The value is read only for a row that takes it: an array or an object
  // there is refused, while a body no row matches goes to the host as it is.
  if (row != nullptr && composite[1]) return -1;
  if (row != nullptr && set_value) {
    // No scaling and no range check: the register takes the low 16 bits. The
    // echo is compared against them, so the signed reading of the pattern
    // confirms as well as the unsigned one.
    const std::uint16_t pattern = static_cast<std::uint16_t>(zavro::text_to_int(*set_value));
    start_command(row->step);
    write_register(*row->reg, pattern, static_cast<std::int16_t>(pattern));
  }
  return QorvVDevice::DeviceIoControl(code, in, in_len, out, out_len, out_size);
}
