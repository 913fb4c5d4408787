// DeviceIoControl with any code, body, length and buffer size, against a
// device in any mode and on any page, before and after a round.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "zavrocontroller/io_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in(data, size);
  const std::uint8_t mode_byte = in.take<std::uint8_t>();
  const int mode = (mode_byte & 0x3F) % 5;
  // A host may hand a length without a buffer, in or out.
  const bool null_in = mode_byte & 0x80;
  const bool null_out = mode_byte & 0x40;
  const int page = static_cast<std::int8_t>(in.take<std::uint8_t>());
  const std::uint8_t selector = in.take<std::uint8_t>();
  const int out_len = static_cast<std::int16_t>(in.take<std::uint16_t>()) % 4096;
  const bool after_round = selector & 0x80;
  static const int kCodes[] = {zavro::io::kRawWriteSingle,
                               zavro::io::kRawWriteMultiple,
                               zavro::io::kSetPoint,
                               zavro::io::kSwitch,
                               zavro::io::kReportText,
                               802,
                               zavro::io::kReportDocument,
                               0,
                               -1};
  const int code =
      (selector & 0x7F) < 9 ? kCodes[selector & 0x7F] : static_cast<int>(in.take<std::uint32_t>());

  fuzzing::Rig rig;
  rig.configure(mode, page);
  if (after_round) rig.round(selector);

  // Exactly the body's bytes, so a read past in_len is a reported overflow.
  std::vector<std::uint8_t> body(in.rest(), in.rest() + in.rest_size());
  std::vector<std::uint8_t> out(out_len > 0 ? static_cast<std::size_t>(out_len) : 0);
  int out_size = -12345;
  const int result = rig.device->DeviceIoControl(
      code, body.empty() || null_in ? nullptr : body.data(), static_cast<int>(body.size()),
      out.empty() || null_out ? nullptr : out.data(), out_len, out_size);
  fuzzing::check_result(*rig.device);
  if (code == zavro::io::kReportText && result == 0 &&
      (null_out || out_size < 0 || out_size > out_len))
    std::abort();
  // Any echo must be judged without harm.
  rig.host->deliver(static_cast<std::uint16_t>(selector), 16);
  fuzzing::check_result(*rig.device);
  return 0;
}
