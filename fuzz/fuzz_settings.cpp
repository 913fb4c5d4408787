// InitSetting with any configuration text that parses, followed by a round
// and the requests that read what the settings chose.
#include <string>

#include "fuzz_support.h"
#include "zavrocontroller/io_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  Json::Value config;
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 64;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const char* text = reinterpret_cast<const char*>(data);
  try {
    if (!reader->parse(text, text + size, &config, nullptr)) return 0;
  } catch (const Json::Exception&) {
    return 0;  // the reader refuses nesting past its limit by throwing
  }

  fuzzing::Rig rig;
  try {
    rig.device->InitSetting(config);
  } catch (const Json::Exception&) {
    // The host owns its configuration: the JSON library's refusal of a member
    // type (an array for a number, ...) reaches it unchanged.
    return 0;
  }
  rig.round(3);
  char out[4096];
  int out_size = 0;
  rig.device->DeviceIoControl(zavro::io::kReportText, nullptr, 0, out, sizeof out, out_size);
  const char body[] = "140800280010";
  rig.device->DeviceIoControl(zavro::io::kSwitch, body, sizeof body - 1, out, sizeof out, out_size);
  fuzzing::check_result(*rig.device);
  return 0;
}
