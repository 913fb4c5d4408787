// Interleaved replies, commands and status requests on one device, as a host
// might deliver them in any order.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "zavrocontroller/io_codes.h"

// The input is read as a small program: each pass takes an operation byte, then its operands. Once
// the bytes run out, take() yields zeros, so a truncated operation still runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in(data, size);
  fuzzing::Rig rig;
  rig.configure(in.take<std::uint8_t>() % 4, in.take<std::uint8_t>() % 4);
  static const char* const kBodies[] = {"140800280010",
                                        "140800300010",
                                        "140800300040",
                                        "{\"signal_id\":\"140800300070\"}",
                                        "{\"signal_id\":\"120830300040\",\"SetValue\":\"3\"}",
                                        "{\"signal_id\":\"120830300120\",\"SetValue\":40000}",
                                        "{\"signal_id\":[1],\"SetValue\":{}}",
                                        "[[[[",
                                        ""};
  // Large enough for the whole status text, so the copy path runs too.
  std::vector<char> out(2048);
  for (int ops = 0; ops < 256 && !in.empty(); ++ops) {
    const std::uint8_t op = in.take<std::uint8_t>();
    int out_size = 0;
    // The remainder picks the operation, while bits 0x10 and 0x20 of the same byte pick its
    // variant: 0x17 is 23, so case 3 runs with kSetPoint and a body.
    switch (op % 10) {
      case 0:
        rig.device->RefreshStatus();
        break;
      case 1:
        rig.host->deliver(in.take<std::uint16_t>(), in.take<std::uint16_t>());
        break;
      case 2:
        // Forces the exchange number to any signed 16-bit value (0xFFFF becomes -1), so the next
        // reply may meet a step the device did not choose.
        rig.device->step_ = static_cast<std::int16_t>(in.take<std::uint16_t>());
        break;
      case 3: {
        const char* body = kBodies[in.take<std::uint8_t>() % 9];
        const int code = (op & 0x10) ? zavro::io::kSetPoint : zavro::io::kSwitch;
        rig.device->DeviceIoControl(code, (op & 0x20) ? nullptr : body,
                                    static_cast<int>(std::string(body).size()), out.data(),
                                    static_cast<int>(out.size()), out_size);
        break;
      }
      case 4: {
        // Braces fix the evaluation order, so the words take their bytes from left to right.
        const std::uint16_t words[3] = {in.take<std::uint16_t>(), in.take<std::uint16_t>(),
                                        in.take<std::uint16_t>()};
        // Gives 0 to 6 bytes: odd lengths split a word, and 6 is all that words holds.
        const int len = in.take<std::uint8_t>() % 7;
        // A host may hand a length without a body.
        const void* body = (op & 0x20) ? nullptr : words;
        rig.device->DeviceIoControl(
            (op & 0x10) ? zavro::io::kRawWriteMultiple : zavro::io::kRawWriteSingle, body, len,
            out.data(), static_cast<int>(out.size()), out_size);
        break;
      }
      case 5:
        // The capacity is at most 255 * 8 = 2040, within the 2048 bytes of out.
        rig.device->DeviceIoControl(zavro::io::kReportText, nullptr, 0, out.data(),
                                    in.take<std::uint8_t>() * 8, out_size);
        break;
      case 6:
        rig.device->DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, out.data(),
                                    in.take<std::uint8_t>() % 9, out_size);
        break;
      case 7: {
        std::vector<unsigned char> cached(57, in.take<std::uint8_t>());
        // Claims 55 to 58 bytes; 58 is one more than the buffer holds, so that length has to be
        // refused before the data is read.
        rig.device->LoadFromCache(cached.data(), 55 + in.take<std::uint8_t>() % 4);
        break;
      }
      case 8:
        // An op that reaches this case ends in 8 in decimal, so the capacity is 0, 2, 4 or 6.
        rig.device->DeviceIoControl(802, nullptr, 0, out.data(), op % 8, out_size);
        break;
      case 9:
        // Configured again while running: another mode, another page.
        rig.configure(in.take<std::uint8_t>() % 4,
                      static_cast<std::int8_t>(in.take<std::uint8_t>()));
        break;
    }
    // Checked after every operation, so an abort points at the one that broke the invariant.
    fuzzing::check_result(*rig.device);
  }
  return 0;
}
