# SPDX-License-Identifier: MIT
# Stage autopkgtest: the packages' own tests in a minimal bookworm root,
# the in-process tests in a chroot (which refuses user namespaces, as on
# build daemons that use one), and the packages installed on the machine,
# used and removed without a trace.
if [ "$1" = prepare ]; then
  bootstrap bookworm
  return 0
fi
need_build
need_packages
expected=$(build/useridtest)

step "autopkgtest: in a minimal bookworm root"
# The root first: debootstrap's mounts may leave their traces in /run.
minimal_root bookworm "$scratch/bookworm"
# The machine as it was, before the stage changes anything on it.  A
# package of the project's that it holds is its own: the stage would
# replace it with one that it could not put back.
snapshot > "$scratch/before"
ours=(useridtest libccuserid-dev)
dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n' | sort > "$scratch/packages-before"
for package in "${ours[@]}"; do
  if dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^.[^n]'; then
    echo "ci: the machine has its own $package; the stage installs and removes the one it builds" >&2
    exit 1
  fi
done
# Each debian/tests test bounded, as ctest bounds a test: autopkgtest
# names one that hangs.
autopkgtest --timeout-test=600 --output-dir "$scratch/autopkgtest" \
  "$scratch/deb1/useridtest_${version}_amd64.deb" \
  "$scratch/deb1/libccuserid-dev_${version}_amd64.deb" "$scratch/deb1/source1/" \
  -- chroot "$scratch/bookworm" > "$scratch/autopkgtest.log" 2>&1 ||
  fail_with "$scratch/autopkgtest.log"
cat "$scratch/autopkgtest/summary"

step "autopkgtest: the in-process tests in a chroot"
cp build/tests/driver_test "$scratch/bookworm/driver_test"
priority=0 start_job chroot-driver_test chroot "$scratch/bookworm" /driver_test
await_tests chroot-driver_test || exit 1
grep '^\[  PASSED  \]\|^\[  SKIPPED \] [0-9]' "$scratch/chroot-driver_test.log"

step "autopkgtest: installed, used and removed"
# However the stage ends from here, the machine gets its packages back as
# they were, and they are compared.
restore_packages() {
  local package
  for package in "${ours[@]}"; do
    if dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^.[^n]'; then
      dpkg --purge "$package" > /dev/null || echo "ci: $package could not be removed" >&2
    fi
  done
  dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n' | sort |
    diff "$scratch/packages-before" - >&2 ||
    { echo "ci: the machine's packages are not as they were" >&2; return 1; }
  echo "autopkgtest: the machine's packages are as they were"
}
trap 'restore_packages || true; cleanup' EXIT
dpkg -i "$scratch/deb1/useridtest_${version}_amd64.deb" "$scratch/deb1/libccuserid-dev_${version}_amd64.deb"
test "$(/usr/bin/useridtest)" = "$expected"
os_version=$(. /etc/os-release && echo "$VERSION_ID")
test "$(note /usr/bin/useridtest)" = \
  "type=deb os=debian osVersion=$os_version name=useridtest version=$version architecture=amd64"
echo "/usr/bin/useridtest: $(note /usr/bin/useridtest)"
test "$(pkg-config --cflags --libs ccuserid | xargs)" = "-lccuserid"
# shellcheck disable=SC2046 # pkg-config's flags are meant to split
cc -o "$scratch/packaged-consumer" tests/consumer/main.c $(pkg-config --cflags --libs ccuserid)
test "$("$scratch/packaged-consumer")" = "$expected"
cmake -S tests/consumer -B "$scratch/packaged-cmake-consumer" -DCONSUMER_LANGUAGE=C
cmake --build "$scratch/packaged-cmake-consumer"
test "$("$scratch/packaged-cmake-consumer/consumer")" = "$expected"
dpkg -r "${ours[@]}"
restore_packages
trap cleanup EXIT
snapshot > "$scratch/after"
diff "$scratch/before" "$scratch/after" || { echo "ci: removal left the system changed" >&2; exit 1; }
echo "tested, installed, used and removed without a trace"
