# RS-485 direction control asked of the unit's own UART: the driver either
# takes it (the round then works as without it) or has none, which the tool
# says in one line and exit 69, never a round run as if it had switched.
guest() {
  cat <<'GUEST'
zavroctl $LINE --rs485 poll 2>&1
echo "exit $?"
GUEST
}
check() {
  local last
  last="$(tail -n 1 "$RESULTS")"
  if [ "$last" = "exit 0" ]; then
    grep -q '开关状态' "$RESULTS" || fail "--rs485 taken, but no round shown: $(cat "$RESULTS")"
  elif [ "$last" = "exit 69" ]; then
    grep -q 'has no RS-485 direction control' "$RESULTS" ||
      fail "--rs485 refused without its reason: $(cat "$RESULTS")"
  else
    fail "--rs485 on the unit's UART: $(cat "$RESULTS")"
  fi
  echo "unit.rs485: the UART's driver: $(head -n 1 "$RESULTS")" >&2
}
