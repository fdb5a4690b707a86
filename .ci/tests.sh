# SPDX-License-Identifier: MIT
# Stage tests: the README's test command, as root with every module and
# service installed: no test may skip, and the machine is left as it was.
[ "$1" = run ] || return 0

step "tests: the README's test command"
snapshot > "$scratch/before-tests"
cmake --workflow --preset release
python3 .ci/junit.py "the README's test command as root" build/junit.xml -
snapshot > "$scratch/after-tests"
diff "$scratch/before-tests" "$scratch/after-tests" ||
  { echo "ci: the tests left the machine changed" >&2; exit 1; }
