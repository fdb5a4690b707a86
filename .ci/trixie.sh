# SPDX-License-Identifier: MIT
# Stage trixie: in a minimal Debian 13 root (run in with in_root), the
# README's test command as root, the packages built as nobody, trixie's
# lintian and the layout of its glibc.  The root has systemd's module,
# nss_wrapper and qemu-user, not the real name-service daemons, whose tests
# skip there.
trixie=$scratch/trixie
if [ "$1" = prepare ]; then
  bootstrap trixie
  start_job root-trixie minimal_root trixie "$trixie" cmake g++ make libgtest-dev libnss-systemd \
    libnss-wrapper qemu-user build-essential debhelper lintian
  return 0
fi

step "trixie: the README's test command, the packages built as nobody, lintian, the layout"
need_source_package
await_job root-trixie
in_trixie() { in_root "$trixie" "$@"; }
echo "trixie: $(in_trixie sh -c 'g++ --version | head -1; cmake --version | head -1;
  getconf GNU_LIBC_VERSION' | xargs)"
copy_sources "$trixie/root/ccuserid"
in_trixie sh -c 'cd /root/ccuserid && exec cmake --workflow --preset release' \
  > "$scratch/trixie-tests.log" 2>&1 || fail_with "$scratch/trixie-tests.log"
# As root, the tests labelled root run too.
python3 .ci/junit.py "trixie, as root" "$trixie/root/ccuserid/build/junit.xml" - '^NameService\.'
in_trixie sh -c 'cd /root/ccuserid && exec sh .ci/layout.sh'
copy_sources "$trixie/build/ccuserid"
chown -R nobody:nogroup "$trixie/build"
in_trixie sh -c 'cd /build/ccuserid &&
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/build \
    dpkg-buildpackage -us -uc -b -J' > "$scratch/trixie-nobody.log" 2>&1 ||
  fail_with "$scratch/trixie-nobody.log"
obj=/build/ccuserid/obj-x86_64-linux-gnu
results "trixie, the packages built as nobody" "$scratch/trixie-nobody.log" "$obj" '^NameService\.' \
  in_trixie ctest
mkdir "$trixie/packages"
cp "$trixie/build/"*"_${version}_"* "$scratch/src/ccuserid_${version}"* "$trixie/packages/"
echo "trixie's $(chroot "$trixie" lintian --version)"
lint trixie statically-linked-binary chroot "$trixie" sh -c 'cd /packages && exec "$@"' sh lintian
