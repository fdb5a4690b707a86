# SPDX-License-Identifier: MIT
# Stage stress: the tests that race signals and processes (getent's start
# under a flood of signals, the fallback's and the sandboxes' tables), run
# again and again, two copies at a time beside a load that keeps every core
# busy starting processes.  A test whose outcome hangs on how the scheduler
# orders processes fails here, by name, and not by chance in a later stage;
# one that hangs is ended after a test's bound, and named.
[ "$1" = run ] || return 0
need_build

# The racing tests: a test program of build/tests, its gtest filter and how
# many times it repeats them, one a line.
racing=(
  "driver_test GetentStart.* 150"
  "useridtest_test UseridtestGetentStart.*:Getent/*:Sandbox/* 15"
)

step "stress: the signal- and process-racing tests, repeated under load"
load() {
  while :; do /bin/true; done
}
# The load and the tests are the stage's own jobs, at its priority, ended
# however it ends.
loads=() tests=() logs=()
for i in $(seq "$(nproc)"); do
  priority=0 start_job "stress-load-$i" load
  loads+=("stress-load-$i")
done
for i in "${!racing[@]}"; do
  read -r program filter repeats <<< "${racing[$i]}"
  for copy in 1 2; do
    # Each test's start and end on a line: the bound of a test reads them.
    priority=0 start_job "stress-$program-$i-$copy" "build/tests/$program" --gtest_filter="$filter" \
      --gtest_repeat="$repeats"
    tests+=("stress-$program-$i-$copy")
    logs+=("$scratch/stress-$program-$i-$copy.log")
  done
done
status=0
await_tests "${tests[@]}" || status=1
end_jobs "${loads[@]}"
# As root here, nothing may skip.
if grep -l '^\[  SKIPPED \]' "${logs[@]}" >&2; then
  status=1
  echo "ci: the above skipped a test" >&2
fi
((status == 0)) || { echo "ci: a racing test failed, hung or skipped under load" >&2; exit 1; }
runs=$(cat "${logs[@]}" | grep -c '^\[       OK \]')
echo "stress: $runs test runs, two copies at a time under load, none failed"
