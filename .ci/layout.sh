# SPDX-License-Identifier: MIT
# In a source tree with its build in build/: whether the checked-in layout of
# the glibc there is what the program as built executes, written anew to $1.
set -e
script=layout/$(uname -m)/glibc-$(getconf GNU_LIBC_VERSION | cut -d" " -f2).ld
cmake --build build --target startlayout >/dev/null
build/layout/startlayout script build/useridtest build/useridtest.map "$1"
diff "$script" "$1" || {
  echo "ci: $script is stale or missing: run \"cmake --build build --target layout\"," \
    "then \"cmake --build build\" and commit $script" >&2
  exit 1
}
echo "$script is current: $(build/layout/startlayout pages build/useridtest) code pages executed"
