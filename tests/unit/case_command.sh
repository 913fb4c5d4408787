# A command from the unit is confirmed by the controller's echo and shows in
# the next round.
guest() {
  cat <<'GUEST'
zavroctl --serial /dev/ttyS1 --pace-scale 0 switch on
echo "exit $?"
zavroctl --serial /dev/ttyS1 --pace-scale 0 poll --json
GUEST
}
check() {
  [ "$(sed -n 1,2p "$RESULTS" | tr '\n' ' ')" = "confirmed exit 0 " ] ||
    fail "switch on was not confirmed: $(head -n 2 "$RESULTS")"
  grep -q '"开关状态":"开机"' "$RESULTS" || fail "the next round does not show the cooler on"
}
