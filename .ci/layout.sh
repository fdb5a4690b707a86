# SPDX-License-Identifier: MIT
# In a source tree with its build in build/: whether the program as built,
# with the checked-in layout of the glibc there, executes at most GOAL code
# pages (36 by default), all in its start region, under each CPU level that
# glibc's tunables can select on this machine.  A newer libc.a of the same
# release fails only where the goal is then missed.
#   sh .ci/layout.sh [GOAL]
set -e
goal=${1:-36}
script=layout/$(uname -m)/glibc-$(getconf GNU_LIBC_VERSION | cut -d" " -f2).ld
test -e "$script" || { echo "ci: no layout $script: run \"cmake --build build --target layout\"," \
  "then \"cmake --build build\" and commit $script" >&2; exit 1; }
cmake --build build --target startlayout >/dev/null
echo "$script, on $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1):"
build/layout/startlayout check build/useridtest build/useridtest.map "$goal" || {
  echo "ci: $script no longer serves this glibc: run \"cmake --build build --target layout\"," \
    "then \"cmake --build build\" and commit $script" >&2
  exit 1
}
