# A write whose echo carries another value is reported failed on the unit,
# never confirmed.
SIM_ARGS=(--fault wrong-echo)
guest() {
  cat <<'GUEST'
zavroctl $LINE switch on
echo "exit $?"
GUEST
}
check() {
  grep -q '^confirmed' "$RESULTS" && fail "a wrong echo was confirmed"
  [ "$(tail -n 1 "$RESULTS")" = "exit 1" ] || fail "not exit 1 (failed): $(cat "$RESULTS")"
  grep -q '1 faults' "$SIM_ERR" || fail "the simulator gave no fault: $(cat "$SIM_ERR")"
}
