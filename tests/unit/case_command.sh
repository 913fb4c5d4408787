# A command from the unit is confirmed by the controller's echo and shows in
# the next round, which SQLite records on the unit; the unit has no gnuplot,
# so a plot of that history says so and exits 69.
guest() {
  cat <<'GUEST'
zavroctl $LINE switch on
echo "exit $?"
zavroctl $LINE poll --json --history /tmp/history.db
zavroctl history --history /tmp/history.db --csv | tail -n +2 | wc -l
zavroctl history --history /tmp/history.db --plot temperature --out /tmp/plot.svg 2>&1
echo "plot exit $?"
GUEST
}
check() {
  [ "$(sed -n 1,2p "$RESULTS" | tr '\n' ' ')" = "confirmed: device 1 (unit 1, page 0), register 0x11 (power_state) = 1 exit 0 " ] ||
    fail "switch on was not confirmed: $(head -n 2 "$RESULTS")"
  grep -q '"开关状态":"开机"' "$RESULTS" || fail "the next round does not show the cooler on"
  [ "$(sed -n 4p "$RESULTS")" = "1" ] || fail "the history holds not one record: $(sed -n 4p "$RESULTS")"
  grep -q 'gnuplot' "$RESULTS" && [ "$(tail -n 1 "$RESULTS")" = "plot exit 69" ] ||
    fail "a plot without gnuplot: $(tail -n 2 "$RESULTS"), want its reason and exit 69"
}
