#include "tool/site_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "tool/cli.h"

namespace zavroctl {

namespace {

constexpr char kExists[] = " exists (--force replaces it)";
constexpr char kNotAFile[] = " is not a regular file";
constexpr char kCannotWrite[] = "cannot write configuration ";

/// The system's words for `error`, as the tool's lines write them.
std::string system_words(int error) {
  std::string words = std::strerror(error);
  if (!words.empty()) words[0] = static_cast<char>(std::tolower(words[0]));
  return words;
}

Failure cannot_write(const std::string& path, int error) {
  return Failure(kExitCantCreate, kCannotWrite + path + ": " + system_words(error));
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

/// A new file beside `path` for its next content, named after it and this
/// process, opened for writing; its name in `temporary`.
int open_beside(const std::string& path, std::string& temporary) {
  const std::string folder = folder_of(path);
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int n = 0;; ++n) {
    temporary =
        folder + "/." + base + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
    // 0666 and the umask: the file gets the permissions any new file would.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
}

/// Puts the complete `temporary` in `path`'s place. Without `replace` a
/// hard link names it only where no file is (atomically, unlike a check and
/// a rename); a file system without hard links gets the check and the
/// rename. Returns 0 or the errno.
int put_in_place(const std::string& temporary, const std::string& path, bool replace) {
  if (replace) return ::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
  if (::link(temporary.c_str(), path.c_str()) == 0) return 0;
  const int error = errno;
  if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) return error;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return EEXIST;
  return ::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::string site_config_text(const std::vector<SiteDevice>& devices, int mode) {
  std::string text = "[\n";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    text += "  {\"data_id\": " + std::to_string(i + 1) +
            ", \"unit\": " + std::to_string(devices[i].unit) +
            ", \"appSetting\": {\"index\": " + std::to_string(devices[i].page) +
            ", \"b_mode\": " + std::to_string(mode) + "}}" + (i + 1 < devices.size() ? "," : "") +
            "\n";
  }
  return text + "]\n";
}

void check_config_target(const std::string& path, bool replace) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) throw Failure(kExitCantCreate, path + kNotAFile);
    if (!replace) throw Failure(kExitCantCreate, path + kExists);
  }
  if (::access(folder_of(path).c_str(), W_OK | X_OK) != 0) throw cannot_write(path, errno);
}

void write_config_file(const std::string& path, const std::string& text, bool replace) {
  std::string temporary;
  const int fd = open_beside(path, temporary);
  if (fd < 0) throw cannot_write(path, errno);
  int error = 0;
  if (!write_all(fd, text) || ::fsync(fd) != 0) error = errno != 0 ? errno : EIO;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0) error = put_in_place(temporary, path, replace);
  ::unlink(temporary.c_str());  // gone after a rename; the spare name after a link
  if (error == EEXIST) throw Failure(kExitCantCreate, path + kExists);
  if (error != 0) throw cannot_write(path, error);
  // The rename on the disk too, so that a power cut leaves one of the two.
  const int folder = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

}  // namespace zavroctl
