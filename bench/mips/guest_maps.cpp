// For the profile of scripts/bench.sh mips-profile: at exit, when
// ZAVRO_COUNT_MAPS names a file, the driver copies its own memory map there
// (under qemu-user, the guest's addresses), so the instruction addresses the
// counting plug-in reports can be told apart by library and function.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((destructor)) void copy_maps() {
  const char* path = std::getenv("ZAVRO_COUNT_MAPS");
  if (path == nullptr) return;
  std::FILE* in = std::fopen("/proc/self/maps", "r");
  std::FILE* out = std::fopen(path, "w");
  if (in != nullptr && out != nullptr) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) std::fwrite(buffer, 1, n, out);
  }
  if (in != nullptr) std::fclose(in);
  if (out != nullptr) std::fclose(out);
}

}  // namespace
