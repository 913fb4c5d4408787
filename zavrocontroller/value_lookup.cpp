// Single-value lookup: the controller serves no value through it.
#include <stdexcept>

#include "zavrocontroller/zavro_controller.h"

double ZavroController::Get_Value(unsigned int, const std::string&) const {
  throw std::out_of_range("数据未就绪");
}
