#include "runtime/port_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace hostrt {

namespace {

/// Marks a lock file as this program's: a file of this form is held exactly
/// while its flock() is.
constexpr const char kMarkHeld[] = "zavro-lock held\n";
constexpr std::size_t kPidLine = 11;  // "%10d\n", the HDB UUCP form

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

/// The PID at the head of a lock file: ASCII digits, spaces allowed around
/// them (some programs write "%d\n", the convention "%10d\n"); 0 when none.
pid_t pid_of(const std::string& body) {
  std::size_t i = 0;
  while (i < body.size() && body[i] == ' ') ++i;
  long pid = 0;
  std::size_t digits = 0;
  for (; i < body.size() && body[i] >= '0' && body[i] <= '9' && digits < 10; ++i, ++digits) {
    pid = pid * 10 + (body[i] - '0');
  }
  if (digits == 0 || pid > INT_MAX) return 0;
  return static_cast<pid_t>(pid);
}

/// "812 (minicom)": the owner as a person would look for it.
std::string owner_text(pid_t pid) {
  std::string text = "PID " + std::to_string(pid);
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) text += " (" + name + ")";
  return text;
}

/// Reads at most `limit` bytes of `fd` from its start.
std::string read_head(int fd, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd, &out[got], limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

/// Whether `fd` is still the file at `path` (a stale lock may have been
/// removed by another program between the open and the flock).
bool same_file(int fd, const std::string& path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

std::string lock_directory() {
  const char* set = std::getenv("ZAVRO_LOCK_DIR");
  if (set && *set) return set;
  return is_directory("/run/lock") ? "/run/lock" : "/var/lock";
}

std::string lock_file_name(const std::string& device) {
  std::string path = device;
  if (char* real = ::realpath(device.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  const std::string dev = "/dev/";
  if (path.compare(0, dev.size(), dev) == 0) path.erase(0, dev.size());
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  for (char& c : path) {
    if (c == '/') c = '_';
  }
  return "LCK.." + path;
}

std::unique_ptr<PortLock> PortLock::take(const std::string& device, const std::string& directory,
                                         Refusal& refusal) {
  const std::string path = directory + "/" + lock_file_name(device);
  // A few tries: a stale lock may vanish or be replaced while it is looked at.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) {
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0 && errno == ENOENT) continue;
    }
    if (fd < 0) {
      // No lock directory this program may write: the line's own exclusive
      // open still keeps a second program off.
      return std::unique_ptr<PortLock>(new PortLock(-1, path));
    }
    const std::string found = created ? std::string() : read_head(fd, kPidLine + 64);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Another process of this program holds it.
      ::close(fd);
      refusal.holder = pid_of(found);
      refusal.reason = device + " is in use by " +
                       (refusal.holder > 0 ? owner_text(refusal.holder) : "another process");
      return nullptr;
    }
    if (!same_file(fd, path)) {
      ::close(fd);
      continue;
    }
    if (!created) {
      const std::string head = found.substr(0, kPidLine);
      const std::string rest = found.size() > kPidLine ? found.substr(kPidLine) : std::string();
      const bool ours = rest.rfind(kMarkHeld, 0) == 0;
      // A lock of this program is held exactly while its flock() is, and
      // that was just taken; another program's is held while its owner lives.
      const pid_t owner = pid_of(head);
      if (!ours && alive(owner) && owner != ::getpid()) {
        ::close(fd);  // the other program's file stays as it is
        refusal.holder = owner;
        refusal.reason = device + " is in use by " + owner_text(owner);
        return nullptr;
      }
    }
    std::unique_ptr<PortLock> lock(new PortLock(fd, path));
    if (!lock->write_body()) {
      refusal.reason = path + ": cannot be written";
      return nullptr;
    }
    return lock;
  }
  refusal.reason = path + ": the lock kept changing while it was taken";
  return nullptr;
}

PortLock::~PortLock() {
  if (fd_ < 0) return;
  // Removed while still held, so nobody takes the file on its way out.
  ::unlink(path_.c_str());
  ::close(fd_);
}

bool PortLock::write_body() {
  char pid[kPidLine + 1];
  std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
  const std::string body = std::string(pid) + kMarkHeld;
  // Written over the old body, then cut to length: the PID line is always
  // there for another program to read.
  std::size_t done = 0;
  while (done < body.size()) {
    const ssize_t n =
        ::pwrite(fd_, body.data() + done, body.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ::ftruncate(fd_, static_cast<off_t>(body.size())) == 0;
}

}  // namespace hostrt
