# Rounds published over the unit's own UART (/dev/ttyS1, the kernel's 8250
# driver, musl's termios) equal what the simulator on the host holds: the
# same rounds of the same simulator (same seed, same requests), polled by the
# build machine's zavroctl in-process, publish the same records and alarms.
SIM_ARGS=()
ROUNDS=3
guest() {
  echo "zavroctl \$LINE poll --rounds $ROUNDS --json"
}
check() {
  local want
  want="$("$HOST_ZAVROCTL" --simulate --pace-scale 0 poll --rounds "$ROUNDS" --json 2>/dev/null |
    published)" || fail "the host's reference poll failed"
  [ "$(grep -c '"type":"round"' "$RESULTS")" -eq "$ROUNDS" ] || fail "not $ROUNDS rounds from the unit"
  [ "$(published <"$RESULTS")" = "$want" ] ||
    fail "the unit published other values than the simulator holds:
$(diff <(echo "$want") <(published <"$RESULTS"))"
}
