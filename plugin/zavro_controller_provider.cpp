/*
 * Creates the controller device here, so the provider's header needs no ZavroController
 * definition.
 */
#include "plugin/zavro_controller_provider.h"

#include "zavrocontroller/zavro_controller.h"

ZavroControllerProvider::~ZavroControllerProvider() {}

VDeviceInterface* ZavroControllerProvider::create() const { return new ZavroController(); }
