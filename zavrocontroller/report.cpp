// Status report, codes 801 and 803.
#include "zavrocontroller/zavro_controller.h"

int ZavroController::status_report(int, void*, int, int& out_size) {
  out_size = 0;
  return -1;
}
