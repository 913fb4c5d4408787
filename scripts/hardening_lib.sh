# Helpers of the hardening stages of scripts/test.sh (sanitizer trees, fuzz
# runs, soak). Source it after scripts/deps.sh, with ROOT set.

# The end-to-end tests that run in the ThreadSanitizer tree: the two-thread
# device, real lines with commands posted from another thread, the bench tool.
TSAN_TESTS=(concurrency_tests e2e_line_tests tool_tests)

# Any sanitizer report stops the process and fails its test.
sanitizer_env() {
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
}

# Runs test executables of a tree directly (no discovery step), each in full:
# run_tests DIR executable...
run_tests() {
  local dir="$1" t
  shift
  sanitizer_env
  for t in "$@"; do
    echo "-- $t" >&2
    "$dir/tests/$t" --gtest_brief=1
  done
}

# Runs the fuzz tests of a tree (regression inputs and seeds first, then a
# bounded run each) and prints libFuzzer's final figures of every run; the
# whole output is kept in DIR/fuzz-run.log, and shown for a failed run.
run_fuzzers() {
  local dir="$1" log="$1/fuzz-run.log" status=0
  sanitizer_env
  ctest --test-dir "$dir" -R '^fuzz_' -j "$(nproc)" -V >"$log" 2>&1 || status=$?
  # ctest -V prefixes every line of a test with its number.
  awk '/^[0-9]+: Test command: / { n = $4; sub(/.*\//, "", n); name[$1] = n }
       /^[0-9]+: (stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)/ {
         print name[$1] " " $2 " " $3 }
       /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: fuzz_/ { print }' "$log" >&2
  if [ "$status" -ne 0 ]; then
    grep -E '^[0-9]+: ' "$log" | grep -vE '^[0-9]+: #[0-9]+' | tail -80 >&2
  fi
  return $status
}

# The bench tool's demo (simulator, rounds, every command kind, an alarm)
# under valgrind's memcheck: any invalid access or definite leak fails it.
memcheck_demo() {
  local dir="$1" log="$1/memcheck-demo.log"
  if ! valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
    --log-file="$log" "$dir/tool/zavroctl" demo --pace-scale 0 >/dev/null 2>&1; then
    cat "$log" >&2
    return 1
  fi
  grep -E "ERROR SUMMARY|in use at exit" "$log" >&2
}
