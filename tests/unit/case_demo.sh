# The demo's tour runs on the unit as it does on a laptop: the simulator
# in-process on a pseudo-terminal of the unit's own, commands confirmed.
guest() {
  cat <<'GUEST'
zavroctl demo 2>&1
echo "exit $?"
GUEST
}
check() {
  [ "$(tail -n 1 "$RESULTS")" = "exit 0" ] || fail "the demo did not exit 0"
  [ "$(grep -c 'confirmed' "$RESULTS")" -ge 2 ] || fail "the demo's commands were not confirmed"
}
