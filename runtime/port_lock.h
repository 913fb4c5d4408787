// A serial port taken for one program at a time, as other serial tools take
// it (minicom, picocom, lockdev): a UUCP lock file in the lock directory,
// "LCK..ttyUSB0", holding the owner's PID as ten ASCII digits and a newline.
// Two masters on one RS-485 line take each other's replies; the second one is
// refused with the first one's PID instead.
//
// A mark after the PID line tells this program's lock files apart: one of
// them is held exactly while its flock() is, so a crashed holder's file is
// stale whatever process its PID now names. The file is removed when the
// port is let go.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace hostrt {

/// Where serial lock files live: $ZAVRO_LOCK_DIR when set, else /run/lock,
/// else /var/lock (OpenWrt).
std::string lock_directory();

/// The lock file's name for the serial device at `device`: "LCK.." and the
/// device's path below /dev with '/' as '_' ("LCK..ttyUSB0", "LCK..pts_3").
/// Symbolic links are resolved first, so every name of a device shares one
/// lock.
std::string lock_file_name(const std::string& device);

class PortLock {
 public:
  struct Refusal {
    pid_t holder = 0;    ///< the live owner's PID, 0 when unknown
    std::string reason;  ///< "/dev/ttyUSB0 is in use by PID 812"
  };

  /// Takes the lock of `device` in `directory`. Null with `refusal` filled
  /// when a live program holds it. A lock directory that cannot be written
  /// gives a lock that holds nothing (held() false): the port is still
  /// taken exclusively by the line itself, and no record is kept.
  static std::unique_ptr<PortLock> take(const std::string& device, const std::string& directory,
                                        Refusal& refusal);
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  /// Whether a lock file is held.
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  PortLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  bool write_body();

  int fd_ = -1;
  std::string path_;
};

}  // namespace hostrt
