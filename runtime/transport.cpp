#include "runtime/transport.h"

namespace hostrt {

Transport::~Transport() {}

}  // namespace hostrt
