# Several devices on one bus, each on its own register page, polled in turn
# from the unit: every device publishes what the simulator holds for its page.
guest_files() {
  echo '[{"data_id":11,"appSetting":{"index":0,"b_mode":1}},
 {"data_id":12,"appSetting":{"index":1,"b_mode":2}},
 {"data_id":13,"appSetting":{"index":3,"b_mode":1}}]' >"$1/bus.json"
}
guest() {
  echo "zavroctl \$LINE --config /unit/bus.json poll --rounds 2 --json"
}
check() {
  local want
  guest_files "$work"
  want="$("$HOST_ZAVROCTL" --simulate --pace-scale 0 --config "$work/bus.json" poll --rounds 2 --json \
    2>/dev/null | published)" || fail "the host's reference poll failed"
  [ "$(grep -c '"type":"round"' "$RESULTS")" -eq 6 ] || fail "not 2 rounds of 3 devices"
  [ "$(published <"$RESULTS")" = "$want" ] ||
    fail "the devices published other values than the simulator holds:
$(diff <(echo "$want") <(published <"$RESULTS"))"
}
