// Set-point commands, code 310: a JSON object naming the value by
// "signal_id" and giving the new raw register value in "SetValue".
#include <cstdint>

#include "device/text_to_int.h"
#include "zavrocontroller/command_tables.h"
#include "zavrocontroller/json_body.h"
#include "zavrocontroller/register_map.h"
#include "zavrocontroller/zavro_controller.h"

namespace {
constexpr int kSetPointStep = 310;
}

int ZavroController::set_point_command(int code, const void* in, int in_len, void* out, int out_len,
                                       int& out_size) {
  if (!zavro::body_is_readable(in, in_len)) return -1;
  start_command(kSetPointStep);

  zavro::MemberText texts[2];
  if (!zavro::read_json_members(static_cast<const char*>(in), static_cast<std::size_t>(in_len),
                                {"signal_id", "SetValue"}, texts)) {
    return -1;
  }
  const zavro::MemberText& signal_id = texts[0];
  const zavro::MemberText& set_value = texts[1];
  const zavro::SetPointCommand* row =
      signal_id ? zavro::find_command(zavro::kSetPointCommands, *signal_id) : nullptr;
  if (row != nullptr && set_value) {
    // No scaling and no range check: the register takes the low 16 bits. The
    // echo is compared against them, so the signed reading of the pattern
    // confirms as well as the unsigned one.
    const std::uint16_t pattern = static_cast<std::uint16_t>(zavro::text_to_int(*set_value));
    start_command(row->step);
    write_single(zavro::register_address(row->number, row->paged, index_), pattern,
                 static_cast<std::int16_t>(pattern));
  }
  return QorvVDevice::DeviceIoControl(code, in, in_len, out, out_len, out_size);
}
