// A serial port taken for one program at a time, as other serial tools take
// it (minicom, picocom, lockdev): a UUCP lock file in the lock directory,
// "LCK..ttyUSB0", holding the owner's PID as ten ASCII digits and a newline.
// Two masters on one RS-485 line take each other's replies; the second one is
// refused with the first one's PID instead.
//
// The lock file is also where a line's record lives between processes (what
// the next process needs to know about the line, see line_record.h): it
// follows the PID line, and the file is left behind when the port is let go,
// marked released. A program that honours the convention and takes the port
// in between removes the file as stale, so the record is gone with it and
// the next process starts conservatively.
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
  /// What the previous owner left after its PID line, when it was this
  /// program's format (a lock of another program carries no record).
  const std::string& previous_record() const { return previous_; }
  /// Replaces the record after the PID line (bounded: see kMaxRecord).
  bool write_record(const std::string& record);

  /// The most a record may take; a longer one is not written, a lock file
  /// longer than the PID line and this is no record.
  static constexpr std::size_t kMaxRecord = 4096;

 private:
  PortLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  bool write_body(const std::string& state, const std::string& record);

  int fd_ = -1;
  std::string path_;
  std::string previous_;
  std::string record_;
};

}  // namespace hostrt
