# What the tool costs a 64 MB unit: its resident size polling 1 and 32
# devices on one bus (each on its own page), and the memory available at
# boot, while it runs and after it ends. The figures are printed; a tool
# over 16 MB resident fails.
SIM_ARGS=(--pages 0-31 --no-dynamics)
BAUD=115200
WATCHDOG=240
guest_files() {
  local i sep=""
  {
    echo "["
    for i in $(seq 0 31); do
      printf '%s{"appSetting":{"index":%d,"b_mode":2}}\n' "$sep" "$i"
      sep=","
    done
    echo "]"
  } >"$1/bus32.json"
  echo '{"appSetting":{"index":0,"b_mode":2}}' >"$1/bus1.json"
}
guest() {
  cat <<'GUEST'
available() { sed -n 's/^MemAvailable: *\([0-9]*\) kB/\1/p' /proc/meminfo; }
echo "available_boot=$(cat /tmp/mem-available-at-boot)"
for n in 1 32; do
  echo "available_before_$n=$(available)"
  zavroctl $LINE --config /unit/bus$n.json poll --rounds 2 --interval 1 --json >/tmp/out 2>/dev/null &
  pid=$!
  least=$(available) rss=0 hwm=0
  while [ -r /proc/$pid/status ]; do
    r=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/$pid/status)
    h=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' /proc/$pid/status)
    [ -n "$r" ] && [ "$r" -gt "$rss" ] && rss=$r
    [ -n "$h" ] && hwm=$h
    a=$(available); [ "$a" -lt "$least" ] && least=$a
    sleep 0.1
  done
  wait $pid
  echo "rounds_$n=$(grep -c '"type":"round"' /tmp/out) rss_$n=$rss hwm_$n=$hwm available_during_$n=$least"
  rm -f /tmp/out
  echo "available_after_$n=$(available)"
done
GUEST
}
check() {
  local n hwm
  for n in 1 32; do
    grep -q "^rounds_$n=$((2 * n)) " "$RESULTS" || fail "$n device(s): $(grep "^rounds_$n=" "$RESULTS")"
    hwm="$(sed -n "s/.* hwm_$n=\([0-9]*\).*/\1/p" "$RESULTS")"
    [ "${hwm:-0}" -gt 0 ] && [ "$hwm" -le 16384 ] || fail "$n device(s): peak resident ${hwm:-?} kB"
  done
  echo "memory on the unit (kB): $(tr '\n' ' ' <"$RESULTS")"
}
