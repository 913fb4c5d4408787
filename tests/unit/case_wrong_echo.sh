# A write whose echo carries another value is never reported confirmed on
# the unit: the register is read back, and the simulator took the value.
SIM_ARGS=(--fault wrong-echo)
guest() {
  cat <<'GUEST'
zavroctl $LINE switch on
echo "exit $?"
GUEST
}
check() {
  grep -q '^confirmed' "$RESULTS" && fail "a wrong echo was confirmed"
  grep -q '^written (echo wrong): .* holds 1$' "$RESULTS" ||
    fail "no read back after the wrong echo: $(cat "$RESULTS")"
  [ "$(tail -n 1 "$RESULTS")" = "exit 0" ] || fail "not exit 0 (written): $(cat "$RESULTS")"
  grep -q '1 faults' "$SIM_ERR" || fail "the simulator gave no fault: $(cat "$SIM_ERR")"
}
