# SPDX-License-Identifier: MIT
# Stage stress: the tests that race signals and processes (getent's start
# under a flood of signals, the fallback's and the sandboxes' tables), run
# again and again, two copies at a time beside a load that keeps every core
# busy starting processes.  A test whose outcome hangs on how the scheduler
# orders processes fails here, by name, and not by chance in a later stage.
[ "$1" = run ] || return 0
need_build

step "stress: the signal- and process-racing tests, repeated under load"
load() {
  while :; do /bin/true; done
}
loads=()
for _ in $(seq "$(nproc)"); do
  load & loads+=($!)
done
stressed() { # LOG TEST-PROGRAM FILTER REPEATS
  "$2" --gtest_filter="$3" --gtest_repeat="$4" --gtest_brief=1 > "$1" 2>&1
}
pids=()
for copy in 1 2; do
  stressed "$scratch/stress-start-$copy.log" build/tests/driver_test 'GetentStart.*' 150 & pids+=($!)
  stressed "$scratch/stress-tables-$copy.log" build/tests/useridtest_test \
    'UseridtestGetentStart.*:Getent/*:Sandbox/*' 15 & pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
kill "${loads[@]}"
wait "${loads[@]}" 2>/dev/null || true
for log in "$scratch"/stress-*.log; do
  # --gtest_brief prints only what failed, with its own message, and the
  # count of what skipped: as root here, nothing may.
  if grep -q '^\[  FAILED  \]\|^\[  SKIPPED \]' "$log"; then
    status=1
    echo "== $log" >&2
    grep -v '^\[==========\]\|^\[  PASSED  \]\|^Running main\|^$' "$log" >&2
  fi
done
((status == 0)) || { echo "ci: a racing test failed or skipped under load" >&2; exit 1; }
runs=$(grep -ho '^\[==========\] [0-9]* tests\? from' "$scratch"/stress-*.log |
  awk '{ n += $2 } END { print n }')
echo "stress: $runs test runs, two copies at a time under load, none failed"
