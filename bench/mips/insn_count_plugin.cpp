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
#include <cinttypes>
#include <cstdio>
#include <cstring>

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
    if (is_sync(word)) count(insn, &g_total.sync);
    if (is_rdhwr(word)) count(insn, &g_total.rdhwr);
    if (is_fpu(word)) count(insn, &g_total.fpu);
  }
}

}  // namespace

extern "C" QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                                      int, char**) {
  if (std::strncmp(info->target_name, "mips", 4) != 0) {
    std::fprintf(stderr, "insn_count_plugin: MIPS guests only, not %s\n", info->target_name);
    return -1;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
  return 0;
}
