// A short demonstration: load the plug-in as the host does and run polling
// rounds against an in-memory controller.
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>

#include "runtime/device_host.h"
#include "runtime/plugin_loader.h"
#include "runtime/transport.h"
#include "zavrocontroller/register_map.h"

int main(int argc, char** argv) {
  // The first argument, when given, replaces the default plug-in path; further arguments are
  // ignored.
  const std::string path = argc > 1 ? argv[1] : hostrt::default_plugin_path();
  try {
    // Declared before the provider and the device so that it is destroyed after them, since locals
    // go in reverse order.
    hostrt::Plugin plugin(path);
    auto provider = plugin.device_provider();
    std::unique_ptr<VDeviceInterface> device(provider->create());
    // Both casts are unchecked downcasts, so the provider must create an object that really is an
    // SPModbus. The pointer is borrowed: `device` keeps ownership.
    auto* modbus = static_cast<SPModbus*>(static_cast<QorvVDevice*>(device.get()));
    hostrt::DeviceHost host(modbus, 1001);
    Json::Value config;
    config["appSetting"]["index"] = 0;
    config["appSetting"]["b_mode"] = 2;
    modbus->InitSetting(config);

    hostrt::ScriptedBus bus;
    // Zeroes every mapped register first; run after the assignments below, this loop would wipe
    // any of them that the map covers.
    for (const auto& r : zavro::kRegisterMap) bus.registers[zavro::register_address(r, 0)] = 0;
    bus.registers[17] = 1;    // on
    bus.registers[18] = 1;    // cooling
    bus.registers[19] = 4;    // cooling
    bus.registers[21] = 253;  // 25.3 degrees
    bus.registers[22] = 61;
    bus.registers[59] = 1;    // summer

    for (int round = 1; round <= 2; ++round) {
      static_cast<QorvSPDevice*>(modbus)->RefreshStatus();
      const auto status = hostrt::run_exchanges(host, bus);
      std::printf("round %d: %s, %zu requests, %zu publications\n", round,
                  hostrt::describe(status), host.requests.size(), host.publications.size());
    }
    // back() needs at least one element, so a run without publications skips the dump.
    if (!host.publications.empty()) {
      std::printf("last record (type %d, %d bytes):", host.publications.back().type_id,
                  host.publications.back().length);
      for (auto b : host.publications.back().bytes) std::printf(" %02x", b);
      std::printf("\n");
    }
    // Exactly two publications must be held after the two rounds; one or three exits 1, as an
    // exception does.
    return host.publications.size() == 2 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zavro-demo: %s\n", e.what());
    return 1;
  }
}
