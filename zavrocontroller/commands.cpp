// Command dispatcher and write confirmation.
//
// A command is fire-and-forget towards the host: the call starts one Modbus
// write and returns; the controller's echo later reaches process_payload,
// which records the outcome in control_result_ for the next result query.
#include <cstdint>
#include <cstring>

#include "device/log_line.h"
#include "zavrocontroller/command_tables.h"
#include "zavrocontroller/io_codes.h"
#include "zavrocontroller/shared_state.h"
#include "zavrocontroller/zavro_controller.h"

namespace {

using zavro::io::kRawWriteMultiple;
using zavro::io::kRawWriteSingle;

/// A raw write needs the address word and at least one value word.
constexpr int kRawWriteMinBytes = 4;
/// The write-multiple echo carries this function code in its first word.
constexpr std::uint16_t kWriteMultipleEcho = 16;

std::uint16_t word_at(const void* in, int index) {
  std::uint16_t word;
  std::memcpy(&word, static_cast<const unsigned char*>(in) + 2 * index, sizeof(word));
  return word;
}

/// Steps whose echo is one written register: the raw single write and every
/// row of the command tables.
bool single_write_step(int step) {
  if (step == kRawWriteSingle) return true;
  for (const auto& row : zavro::kSwitchCommands)
    if (row.step == step) return true;
  for (const auto& row : zavro::kSetPointCommands)
    if (row.step == step) return true;
  return false;
}

}  // namespace

int ZavroController::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                                     int& out_size) {
  zavro::log_line("ZavroController::DeviceIoControl ", code);

  using Handler = int (ZavroController::*)(int, const void*, int, void*, int, int&);
  struct Route {
    int code;
    Handler handler;
  };
  static constexpr Route kRoutes[] = {
      {kRawWriteSingle, &ZavroController::raw_write_single},
      {kRawWriteMultiple, &ZavroController::raw_write_multiple},
      {zavro::io::kSetPoint, &ZavroController::set_point_command},
      {zavro::io::kSwitch, &ZavroController::switch_command},
      {zavro::io::kReportText, &ZavroController::report_request},
      {zavro::io::kReportDocument, &ZavroController::report_request},
  };
  for (const Route& route : kRoutes)
    if (route.code == code) return (this->*route.handler)(code, in, in_len, out, out_len, out_size);
  return result_query(code, in, in_len, out, out_len, out_size);
}

void ZavroController::take_step(int step) {
  zavro::store_shared(step_, step);
  control_result_.store(zavro::io::kResultPending);
}

void ZavroController::start_command(int step) {
  take_step(step);
  QorvSPDevice::OpenPort();
}

void ZavroController::write_single(int address, int value, int expected) {
  expected_value_.store(expected);
  modbus_write_register(address, value);
}

void ZavroController::write_register(const zavro::RegisterSpec& reg, int value, int expected) {
  int address = 0;
  if (address_of(reg, address)) {
    write_single(address, value, expected);
  } else {
    finish_command(false);
  }
}

void ZavroController::finish_command(bool confirmed) {
  control_result_.store(confirmed ? zavro::io::kResultConfirmed : zavro::io::kResultFailed);
  Reset();
}

// Bodies shorter than the words a raw write reads are refused before anything
// changes, so no byte past in_len is ever read.
int ZavroController::raw_write_single(int, const void* in, int in_len, void*, int, int&) {
  if (in == nullptr || in_len < kRawWriteMinBytes) return -1;
  start_command(kRawWriteSingle);
  const std::uint16_t value = word_at(in, 1);
  write_single(word_at(in, 0), value, value);
  return 0;
}

int ZavroController::raw_write_multiple(int, const void* in, int in_len, void*, int, int&) {
  if (in == nullptr || in_len < kRawWriteMinBytes) return -1;
  start_command(kRawWriteMultiple);
  // An odd last byte is no word and is ignored.
  const int count = in_len / 2 - 1;
  expected_value_.store(count);
  modbus_write_registers(word_at(in, 0), count,
                         reinterpret_cast<const unsigned short*>(
                             static_cast<const unsigned char*>(in) + sizeof(std::uint16_t)));
  return 0;
}

int ZavroController::report_request(int code, const void*, int, void* out, int out_len,
                                    int& out_size) {
  return status_report_.answer(code, snapshot_, out, out_len, out_size);
}

// The result word goes out only where the caller's buffer can hold it; a null
// buffer counts as too small.
int ZavroController::result_query(int code, const void* in, int in_len, void* out, int out_len,
                                  int& out_size) {
  if (out != nullptr && static_cast<std::uint32_t>(out_len) >= sizeof(std::int32_t)) {
    const std::int32_t result = control_result_.load();
    std::memcpy(out, &result, sizeof(result));
    out_size = sizeof(result);
  } else {
    out_size = 0;
  }
  return QorvVDevice::DeviceIoControl(code, in, in_len, out, out_len, out_size);
}

// Single-register echoes are compared in 16 bits: a value whose low 16 bits
// read as negative is armed as that signed number but echoed as its unsigned
// pattern.
int ZavroController::confirm_write(int step) {
  bool confirmed;
  const int expected = expected_value_.load();
  if (single_write_step(step)) {
    confirmed = reply_value_ == static_cast<std::uint16_t>(expected);
  } else if (step == kRawWriteMultiple) {
    confirmed = reply_value_ == kWriteMultipleEcho && reply_value2_ == expected;
  } else {
    return 1;
  }
  finish_command(confirmed);
  return 0;
}
