// The device configuration a scan writes (scan --write-config FILE): one
// device per controller page found, in the form --config reads and the host
// hands InitSetting, written whole or not at all.
#pragma once

#include <string>
#include <vector>

namespace zavroctl {

/// A controller's registers found at one unit and page: one device of the
/// configuration.
struct SiteDevice {
  int unit = 1;
  int page = 0;
};

/// The configuration of `devices`, data ids 1, 2, ... in their order, each
/// in device mode `mode`: a JSON array, one device a line, as examples/
/// writes them.
std::string site_config_text(const std::vector<SiteDevice>& devices, int mode);

/// Refuses a FILE the configuration could not be written to, before a scan
/// spends minutes on the line: one that exists (unless `replace`), is no
/// regular file, or lies in a folder that is missing or not writable.
/// Throws Failure (73).
void check_config_target(const std::string& path, bool replace);

/// Writes `text` to `path` through a new file beside it, renamed over it
/// once complete and on the disk: a reader sees the old file or the new one,
/// never half of one. Without `replace` an existing file is kept (the check
/// holds at the rename too). Throws Failure (73) naming the file and the
/// system's reason; no temporary file is left behind.
void write_config_file(const std::string& path, const std::string& text, bool replace);

}  // namespace zavroctl
