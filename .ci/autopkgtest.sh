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
dpkg -r useridtest libccuserid-dev >/dev/null 2>&1 || true
# The root first: debootstrap's mounts may leave their traces in /run.
minimal_root bookworm "$scratch/bookworm"
snapshot > "$scratch/before"
autopkgtest --output-dir "$scratch/autopkgtest" "$scratch/deb1/useridtest_${version}_amd64.deb" \
  "$scratch/deb1/libccuserid-dev_${version}_amd64.deb" "$scratch/deb1/source1/" \
  -- chroot "$scratch/bookworm" > "$scratch/autopkgtest.log" 2>&1 ||
  fail_with "$scratch/autopkgtest.log"
cat "$scratch/autopkgtest/summary"

step "autopkgtest: the in-process tests in a chroot"
cp build/tests/driver_test "$scratch/bookworm/driver_test"
chroot "$scratch/bookworm" /driver_test --gtest_brief=1

step "autopkgtest: installed, used and removed"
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
dpkg -r useridtest libccuserid-dev
snapshot > "$scratch/after"
diff "$scratch/before" "$scratch/after" || { echo "ci: removal left the system changed" >&2; exit 1; }
echo "tested, installed, used and removed without a trace"
