// zavroctl ports: the serial devices an RS-485 adapter may be on, with what
// picking one and making it fit for Modbus RTU takes: its stable names, its
// driver and USB ids, an FTDI adapter's latency timer, and who holds it.
#pragma once

#include "tool/cli.h"

namespace zavroctl {

/// The directory under which /sys, /dev and the lock directory are looked up
/// instead of /: a made-up tree stands in for a machine with adapters.
constexpr char kPortsRootVariable[] = "ZAVRO_SYSFS_ROOT";

/// The latency timer an FTDI adapter should run with on a Modbus line, in ms.
constexpr int kWantedLatencyMs = 1;

/// Lists the ports; exit status 0, or 69 (unavailable) when there is none.
int ports_main(const Plan& options);

}  // namespace zavroctl
