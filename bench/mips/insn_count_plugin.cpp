// A qemu TCG plug-in that counts the guest's executed instructions between
// two marker instructions, with the instructions that cost most on the unit
// counted apart: `sync` (memory barriers of atomics), `rdhwr` (the thread
// pointer, trapped and emulated by the 24Kc's kernel), floating-point
// instructions (emulated by the kernel on a unit without an FPU) and system
// calls. Instruction counts under the emulator are deterministic, so they
// are compared exactly where timings on a shared machine are not.
//
//   qemu-mipsel -plugin insn_count_plugin.so PROGRAM ...
//
// The program marks a measured stretch with `addiu $zero, $zero, 0x5a01`
// (start) and `addiu $zero, $zero, 0x5a02` (stop), writes to the zero
// register that no compiler emits (bench/mips/count_markers.h). At each stop
// the plug-in prints one line on the emulator's log (standard error):
//   insn-count insns=N sync=N rdhwr=N fpu=N syscalls=N
// The markers themselves are not counted.
//
// With the argument `profile=FILE` it also counts each instruction address
// apart and, at each stop, appends to FILE a line `stretch K` (K from 1)
// followed by `ADDRESS COUNT` for every address that ran in the stretch:
// scripts/bench.sh mips-profile turns them into instructions per function.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

extern "C" {
#include <qemu-plugin.h>
}

extern "C" {
QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;
}

namespace {

constexpr std::uint32_t kStartMarker = 0x24005a01;  // addiu $zero, $zero, 0x5a01
constexpr std::uint32_t kStopMarker = 0x24005a02;   // addiu $zero, $zero, 0x5a02

struct Counts {
  std::uint64_t insns = 0;
  std::uint64_t sync = 0;
  std::uint64_t rdhwr = 0;
  std::uint64_t fpu = 0;
  std::uint64_t syscalls = 0;
};

// Running totals since the program started (the benchmark driver runs one
// thread); a stretch is the difference between its two markers.
Counts g_total;
Counts g_at_start;
bool g_counting = false;

// Per-address counts when profiling. Elements of an unordered_map keep their
// address when it grows, so the inline counters may point into it.
std::unordered_map<std::uint64_t, std::uint64_t> g_by_address;
std::FILE* g_profile = nullptr;
unsigned g_stretch = 0;

bool is_sync(std::uint32_t w) { return (w & 0xFC00003Fu) == 0x0000000Fu; }
bool is_rdhwr(std::uint32_t w) { return (w & 0xFC00003Fu) == 0x7C00003Bu; }
bool is_fpu(std::uint32_t w) {
  switch (w >> 26) {
    case 0x11:  // COP1: arithmetic, moves, compares, branches on the FPU's condition
    case 0x13:  // COP1X: indexed loads and stores, fused multiply-add
    case 0x31:  // LWC1
    case 0x35:  // LDC1
    case 0x39:  // SWC1
    case 0x3D:  // SDC1
      return true;
    case 0x00:  // SPECIAL: MOVF/MOVT read the FPU's condition codes
      return (w & 0x3F) == 0x01;
    default:
      return false;
  }
}

void on_start(unsigned int, void*) {
  g_at_start = g_total;
  g_counting = true;
  for (auto& entry : g_by_address) entry.second = 0;
}

void write_profile() {
  std::fprintf(g_profile, "stretch %u\n", ++g_stretch);
  for (const auto& [address, count] : g_by_address) {
    if (count != 0) std::fprintf(g_profile, "%" PRIx64 " %" PRIu64 "\n", address, count);
  }
  std::fflush(g_profile);
}

void on_stop(unsigned int, void*) {
  if (!g_counting) return;
  g_counting = false;
  char line[192];
  std::snprintf(line, sizeof line,
                "insn-count insns=%" PRIu64 " sync=%" PRIu64 " rdhwr=%" PRIu64 " fpu=%" PRIu64
                " syscalls=%" PRIu64 "\n",
                g_total.insns - g_at_start.insns, g_total.sync - g_at_start.sync,
                g_total.rdhwr - g_at_start.rdhwr, g_total.fpu - g_at_start.fpu,
                g_total.syscalls - g_at_start.syscalls);
  qemu_plugin_outs(line);
  if (g_profile != nullptr) write_profile();
}

void on_syscall(qemu_plugin_id_t, unsigned int, int64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                uint64_t, uint64_t, uint64_t, uint64_t) {
  ++g_total.syscalls;
}

void count(qemu_plugin_insn* insn, std::uint64_t* counter) {
  qemu_plugin_register_vcpu_insn_exec_inline(insn, QEMU_PLUGIN_INLINE_ADD_U64, counter, 1);
}

/// Each instruction adds to the totals as it starts (inline, no call); the
/// markers instead call back, after every instruction before them has
/// counted.
void on_translate(qemu_plugin_id_t, qemu_plugin_tb* tb) {
  const std::size_t n = qemu_plugin_tb_n_insns(tb);
  for (std::size_t i = 0; i < n; ++i) {
    qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    std::uint32_t word = 0;
    if (qemu_plugin_insn_size(insn) == sizeof word) {
      std::memcpy(&word, qemu_plugin_insn_data(insn), sizeof word);  // little-endian guest
    }
    if (word == kStartMarker || word == kStopMarker) {
      qemu_plugin_register_vcpu_insn_exec_cb(insn, word == kStartMarker ? on_start : on_stop,
                                             QEMU_PLUGIN_CB_NO_REGS, nullptr);
      continue;
    }
    count(insn, &g_total.insns);
    if (g_profile != nullptr) count(insn, &g_by_address[qemu_plugin_insn_vaddr(insn)]);
    if (is_sync(word)) count(insn, &g_total.sync);
    if (is_rdhwr(word)) count(insn, &g_total.rdhwr);
    if (is_fpu(word)) count(insn, &g_total.fpu);
  }
}

}  // namespace

extern "C" QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                                      int argc, char** argv) {
  if (std::strncmp(info->target_name, "mips", 4) != 0) {
    std::fprintf(stderr, "insn_count_plugin: MIPS guests only, not %s\n", info->target_name);
    return -1;
  }
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("profile=", 0) == 0) {
      g_profile = std::fopen(arg.c_str() + 8, "w");
      if (g_profile == nullptr) {
        std::fprintf(stderr, "insn_count_plugin: cannot write %s\n", arg.c_str() + 8);
        return -1;
      }
    } else {
      std::fprintf(stderr, "insn_count_plugin: unknown argument %s\n", arg.c_str());
      return -1;
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
  return 0;
}
