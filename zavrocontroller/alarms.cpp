// Alarm evaluation at the end of every polling round.
#include "zavrocontroller/zavro_controller.h"

void ZavroController::RunCheckThreshold() {}
