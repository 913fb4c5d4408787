// Command dispatcher and write confirmation.
#include <cstring>
#include <iostream>

#include "zavrocontroller/shared_state.h"
#include "zavrocontroller/zavro_controller.h"

int ZavroController::DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                                     int& out_size) {
  std::cout << "ZavroController::DeviceIoControl " << code << std::endl;
  if (code == 801 || code == 803) return status_report(code, out, out_len, out_size);
  if (static_cast<unsigned>(out_len) >= 4) {
    const std::int32_t result = control_result_.load();
    std::memcpy(out, &result, sizeof(result));
    out_size = 4;
  } else {
    out_size = 0;
  }
  return QorvVDevice::DeviceIoControl(code, in, in_len, out, out_len, out_size);
}

int ZavroController::confirm_write(int) { return 1; }
