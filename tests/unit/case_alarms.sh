# A device in mode 2 raises the alarm of the fault code the controller
# reports, and not without it: the fault code (register 20) is written from
# the unit, the simulator holding what was written.
SIM_ARGS=(--no-dynamics)
guest() {
  cat <<'GUEST'
zavroctl $LINE write 20 1 >/dev/null && zavroctl $LINE --mode 2 poll --json
zavroctl $LINE write 20 0 >/dev/null && zavroctl $LINE --mode 2 poll --json
GUEST
}
check() {
  local states
  # Each round hands the host all four alarm conditions; the over-temperature one:
  states="$(grep -o '"active":[a-z]*,"id":"12080027002"' "$RESULTS" | cut -d, -f1 | tr '\n' ' ')"
  [ "$states" = '"active":true "active":false ' ] ||
    fail "over-temperature (12080027002) with fault code 1, then 0: $states, want true then false"
}
