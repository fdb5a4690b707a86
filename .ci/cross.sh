# SPDX-License-Identifier: MIT
# Stage arm64: in a minimal bookworm root (run in with in_root) with
# Debian's cross compiler and the arm64 C library: the program and its
# archive built for arm64, the process-level tables run against that
# program under qemu-aarch64, and the arm64 packages cross-built as Debian
# cross-builds them, with lintian.  Every artefact's ELF machine must be
# what its name says.

step "arm64: a minimal bookworm root with the cross compiler"
need_source_package
arm=$scratch/arm64
minimal_root bookworm "$arm"
chroot "$arm" dpkg --add-architecture arm64
{ chroot "$arm" apt-get update &&
  DEBIAN_FRONTEND=noninteractive chroot "$arm" apt-get install -y --no-install-recommends \
    build-essential crossbuild-essential-arm64 libc6-dev:arm64 cmake libgtest-dev qemu-user \
    libnss-systemd libnss-wrapper debhelper lintian binutils; } >> "$arm.log" 2>&1 ||
  { tail -20 "$arm.log"; exit 1; }
in_arm() { in_root "$arm" "$@"; }
copy_sources "$arm/root/ccuserid"

# Whether an ELF file is a static aarch64 executable.
aarch64_static() {
  readelf -hlW "$1" | grep -qE 'Machine: *AArch64' &&
    ! readelf -lW "$1" | grep -q INTERP || { echo "ci: $1 is not a static AArch64 program" >&2; exit 1; }
}

step "arm64: the program and its archive"
in_arm sh -c 'cd /root/ccuserid && cmake --preset arm64 && cmake --build build-arm64 &&
  cd build-arm64 && cpack' > "$scratch/arm64-build.log" 2>&1 ||
  { tail -40 "$scratch/arm64-build.log"; exit 1; }
grep -F "no start-up layout for glibc" "$scratch/arm64-build.log"
built=$arm/root/ccuserid/build-arm64
aarch64_static "$built/useridtest"
top=useridtest-$version-linux-aarch64
tar -xzf "$built/$top.tar.gz" -C "$scratch"
aarch64_static "$scratch/$top/bin/useridtest"
test "$(in_arm qemu-aarch64 /root/ccuserid/build-arm64/useridtest)" = root
test "$(readelf -n "$built/useridtest" | sed -n 's/.*Packaging Metadata: //p')" = \
  "{\"name\":\"useridtest\",\"version\":\"$version\",\"architecture\":\"aarch64\"}"
arm_glibc=$(chroot "$arm" dpkg-query -W -f='${source:Version}' libc6-dev:arm64)
validate "$scratch/$top/share/doc/ccuserid/useridtest.cdx.json"
test "$(/usr/bin/python3 .ci/sbom.py glibc "$scratch/$top/share/doc/ccuserid/useridtest.cdx.json")" = \
  "$arm_glibc"
echo "$top.tar.gz: a static AArch64 program, note and SBOM of glibc $arm_glibc for arm64"

step "arm64: the process-level tables under qemu-aarch64"
# The tests are the host's, run against the arm64 program; the rows that see
# the program's own system calls (ptrace, seccomp) or need it executed
# itself (set-user-ID, an empty root) say why they skip.
in_arm sh -c 'cd /root/ccuserid &&
  cmake -S . -B build-arm64-tests -DCCUSERID_TESTS=ON \
    -DCCUSERID_TEST_PROGRAM=/root/ccuserid/build-arm64/useridtest \
    -DCCUSERID_TEST_EMULATOR=/usr/bin/qemu-aarch64 &&
  cmake --build build-arm64-tests &&
  ctest --test-dir build-arm64-tests -R "Useridtest" --output-junit junit.xml' \
  > "$scratch/arm64-tests.log" 2>&1 || { tail -40 "$scratch/arm64-tests.log"; exit 1; }
python3 .ci/junit.py "arm64 under qemu-aarch64, as root" \
  "$arm/root/ccuserid/build-arm64-tests/junit.xml" - \
  'Qemu|^Sandbox/|PipeRefused|EmptyRoot|ClosesWhatIsOpen|SetuidCopy|RunsAsTheEffectiveUser'

step "arm64: the packages, cross-built, and lintian"
copy_sources "$arm/build/ccuserid"
in_arm sh -c 'cd /build/ccuserid && exec dpkg-buildpackage -aarm64 -Pnocheck -us -uc -b' \
  > "$scratch/arm64-deb.log" 2>&1 || { tail -40 "$scratch/arm64-deb.log"; exit 1; }
deb=$arm/build/useridtest_${version}_arm64.deb
test "$(dpkg-deb -f "$deb" Architecture)" = arm64
test "$(dpkg-deb -f "$deb" Built-Using)" = "glibc (= $arm_glibc)"
dpkg-deb -x "$deb" "$scratch/arm64-contents"
aarch64_static "$scratch/arm64-contents/usr/bin/useridtest"
readelf -n "$scratch/arm64-contents/usr/bin/useridtest" | grep -qF '"architecture":"arm64"'
mkdir "$arm/packages"
cp "$arm/build/"*"_${version}_"* "$scratch/src/ccuserid_${version}"* "$arm/packages/"
echo "useridtest_${version}_arm64.deb: a static AArch64 program, Built-Using: glibc (= $arm_glibc)"
lint_arch=arm64 lint arm64 statically-linked-binary chroot "$arm" sh -c 'cd /packages && exec "$@"' sh lintian
