// What one device holds on the heap after a round and a status report: the
// usable bytes of every block it holds, the device object itself and the JSON
// library's strings included (alloc_counter.cpp counts at malloc), and the
// blocks, each of which costs the allocator a header of one word more.
#pragma once

#include "bench_support.h"
#include "zavrocontroller/io_codes.h"

namespace benchsupport {

struct DeviceMemory {
  long long object_bytes = 0;
  long long heap_bytes = 0;  ///< the object included
  long long blocks = 0;
  long long with_headers() const {
    return heap_bytes + blocks * static_cast<long long>(sizeof(void*));
  }
};

/// A device in `mode` after one round and an 801; with `document`, its host
/// has also asked for the document (803), which the device then keeps.
/// Such a device, made and kept alive by the caller.
inline DevicePtr reported_device(int mode, bool document) {
  DevicePtr dev = configured_device(mode);
  char text[4096];
  int size = 0;
  dev->DeviceIoControl(zavro::io::kReportText, nullptr, 0, text, sizeof text, size);
  if (document) {
    const Json::Value* address = nullptr;
    dev->DeviceIoControl(zavro::io::kReportDocument, nullptr, 0, &address, sizeof address, size);
  }
  return dev;
}

inline DeviceMemory device_memory(int mode, bool document) {
  // A first device of the kind makes whatever the process makes once (the
  // plug-in loaded, statics on first use): none of it is the device's.
  reported_device(mode, document);
  DeviceMemory m;
  m.object_bytes = static_cast<long long>(sizeof(ZavroController));
  const AllocStats before = alloc_stats();
  DevicePtr dev = reported_device(mode, document);
  const AllocStats after = alloc_stats();
  m.heap_bytes = after.live_bytes - before.live_bytes;
  m.blocks = after.live_blocks - before.live_blocks;
  return m;
}

}  // namespace benchsupport
