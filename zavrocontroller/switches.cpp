// Switch and mode commands, code 320: the signal identifier alone selects
// the register and the value. In device mode 1 the body is the identifier as
// plain text; in every other mode it is a JSON object carrying "signal_id".
#include <string_view>

#include "zavrocontroller/command_tables.h"
#include "zavrocontroller/io_codes.h"
#include "zavrocontroller/json_body.h"
#include "zavrocontroller/zavro_controller.h"

namespace {
constexpr int kPlainTextMode = 1;
}  // namespace

int ZavroController::switch_command(int code, const void* in, int in_len, void* out, int out_len,
                                    int& out_size) {
  if (!zavro::body_is_readable(in, in_len)) return -1;
  start_command(zavro::io::kSwitch);

  const char* text = in_len > 0 ? static_cast<const char*>(in) : "";
  const std::size_t len = static_cast<std::size_t>(in_len);
  std::string_view id(text, len);
  zavro::JsonMembers body;
  if (b_mode_ != kPlainTextMode) {
    if (!body.read(text, len, {"signal_id"}) || body.composite(0)) return -1;
    id = body.text(0);
  }

  // The command start above already readied the port for this write: unlike
  // a set point's row, a switch row takes its step without opening it again.
  if (const zavro::SwitchCommand* row = zavro::find_command(zavro::kSwitchCommands, id)) {
    take_step(row->step);
    write_register(*row->reg, row->value, row->value);
  }
  return QorvVDevice::DeviceIoControl(code, in, in_len, out, out_len, out_size);
}
