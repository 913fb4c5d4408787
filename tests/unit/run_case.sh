#!/usr/bin/env bash
# Boots the emulated unit with one test case and drives it from the host:
#
#   tests/unit/run_case.sh IMAGE_DIR HOST_BUILD CASE_FILE
#
# IMAGE_DIR is what make_unit_image (scripts/unit_lib.sh) made: initrd.gz,
# and `system` naming the kernel's folder. HOST_BUILD is the native tree
# whose zavrosim serves the unit's RS-485 port (and whose zavroctl gives a
# case its reference). CASE_FILE (tests/unit/case_*.sh) sets:
#   SIM_ARGS=(...)   zavrosim's options beside --serial and --baud
#   BAUD=N           the line's speed (default 9600)
#   WATCHDOG=N       seconds the whole boot may take (default 120)
#   guest()          prints the script the unit runs; what that script
#                    writes to its standard output comes back as $RESULTS;
#                    $LINE there holds zavroctl's line options (the unit's
#                    /dev/ttyS1 at BAUD, no pacing delay)
#   check()          judges $RESULTS on the host; calls fail for each fault
#
# The case's script and files are appended to the initramfs as a second cpio
# archive (the kernel unpacks both). qemu's second UART is a pty on the host
# that zavrosim opens before the unit is told to go: frames the unit sent
# before anyone had the pty open would be lost. A watchdog ends a boot that
# hangs (too little memory, a stuck case), which qemu itself never would.
set -uo pipefail
IMAGE="$(cd "$1" && pwd)" HOST_BUILD="$(cd "$2" && pwd)" CASE_FILE="$(realpath "$3")"
SYSTEM="$(cat "$IMAGE/system")"
SIM="$HOST_BUILD/sim/zavrosim" HOST_ZAVROCTL="$HOST_BUILD/tool/zavroctl"
for f in "$SYSTEM/vmlinux" "$IMAGE/initrd.gz" "$SIM"; do
  [ -e "$f" ] || { echo "run_case: missing $f (./scripts/test.sh unit makes it)" >&2; exit 1; }
done

SIM_ARGS=() BAUD=9600 WATCHDOG=120
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# What each JSON round published, without its time stamp: device, round,
# the record but its last 7 bytes (the update time) and the alarm
# conditions. (The round's status document is left out: a device rebuilds it
# only when the update time has moved a second, so it depends on timing.)
published() {
  sed -n 's/^{"type":"round","device":\([0-9]*\),"round":\([0-9]*\),.*"record":"\([0-9a-f]*\)[0-9a-f]\{14\}","alarms":\(\[[^]]*\]\).*/\1 \2 \3 \4/p'
}
# shellcheck source=/dev/null
source "$CASE_FILE"

work="$(mktemp -d)"
qemu_pid="" sim_pid=""
cleanup() {
  [ -n "$qemu_pid" ] && kill "$qemu_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill -INT "$sim_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
CONSOLE="$work/console" RESULTS="$work/results" SIM_ERR="$work/sim.err"

# The case on top of the image.
mkdir -p "$work/case/unit"
{
  echo "LINE='--serial /dev/ttyS1 --baud $BAUD --pace-scale 0'"
  guest
} >"$work/case/unit/case.sh"
declare -F guest_files >/dev/null && guest_files "$work/case/unit"
(cd "$work/case" && find . | LC_ALL=C sort | cpio -o -H newc --owner=0:0 --quiet | gzip -n) |
  cat "$IMAGE/initrd.gz" - >"$work/initrd.gz"

now_ms() { local t=$EPOCHREALTIME; echo $((${t%.*} * 1000 + 10#${t#*.} / 1000)); }
elapsed() { local ms=$(($(now_ms) - start_ms)); printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100)); }
wait_for() {  # wait_for FILE PATTERN SECONDS: the first line matching, or nothing
  local until=$((SECONDS + $3)) line
  while [ $SECONDS -lt $until ]; do
    line="$(grep -a -m1 -- "$2" "$1" 2>/dev/null)" && { echo "$line"; return 0; }
    kill -0 "$qemu_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

start_ms=$(now_ms)
mkfifo "$work/stdin"
exec 3<>"$work/stdin"
qemu-system-mipsel -M malta -cpu 24Kc -m 64 -kernel "$SYSTEM/vmlinux" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 panic=-1 nokaslr quiet loglevel=1" -nographic -no-reboot -nic none \
  -vga none -serial mon:stdio -serial pty -serial "file:$RESULTS" <&3 >"$CONSOLE" 2>&1 &
qemu_pid=$!
pty="$(wait_for "$CONSOLE" 'char device redirected to /dev/pts/[0-9]* (label serial1)' 20 |
  sed 's#.*\(/dev/pts/[0-9]*\).*#\1#')"
[ -n "$pty" ] || { echo "run_case: qemu named no pty"; cat "$CONSOLE"; exit 1; }

# qemu's UART sends at once, whatever the speed: the simulator keeps the
# wire time (a reply faster than its request could have left the wire would
# be taken for an echoing adapter's).
"$SIM" --serial "$pty" --baud "$BAUD" "${SIM_ARGS[@]}" >"$work/sim.out" 2>"$SIM_ERR" &
sim_pid=$!
wait_for "$work/sim.out" "$pty" 10 >/dev/null || { echo "run_case: zavrosim did not start"; cat "$SIM_ERR"; exit 1; }

if ! wait_for "$CONSOLE" '^unit: ready' "$WATCHDOG" >/dev/null; then
  echo "run_case: the unit did not come up within ${WATCHDOG} s"
  tr -d '\r' <"$CONSOLE"
  exit 1
fi
ready="$(elapsed)"
echo go >&3

until=$((SECONDS + WATCHDOG))
while kill -0 "$qemu_pid" 2>/dev/null && [ $SECONDS -lt $until ]; do sleep 0.2; done
if kill -0 "$qemu_pid" 2>/dev/null; then
  fail "watchdog: the unit still ran after ${WATCHDOG} s; stopped"
  kill "$qemu_pid"
fi
wait "$qemu_pid" 2>/dev/null
qemu_pid=""
kill -INT "$sim_pid" && wait "$sim_pid"
sim_pid=""
total="$(elapsed)"

tr -d '\r' <"$CONSOLE" >"$CONSOLE.txt"
CONSOLE="$CONSOLE.txt"
grep -q '^unit: case exit 0 ' "$CONSOLE" || fail "the unit's case did not exit 0: $(grep -a '^unit: case exit' "$CONSOLE")"
touch "$RESULTS"
check
echo "unit: ready after $ready s, whole boot $total s; $(grep -a '^unit: up at' "$CONSOLE")"
echo "host simulator: $(tail -n 1 "$SIM_ERR")"
if [ $failures -gt 0 ]; then
  echo "---- console"; cat "$CONSOLE"
  echo "---- results"; cat "$RESULTS"
  exit 1
fi
echo "$(basename "$CASE_FILE" .sh): passed"
