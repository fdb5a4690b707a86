# SPDX-License-Identifier: MIT
# Stage cross: the other architectures that Debian releases, each built
# with Debian's cross compiler, arm64, ppc64el and s390x in one minimal
# bookworm root and riscv64, a release architecture from Debian 13 on, in a
# trixie root (each run in with in_root).  For each: the program and its
# archive (static executables of that ELF machine, with the note and SBOM
# of that architecture and its glibc), the process-level tables under its
# qemu-user emulator, and the packages cross-built as Debian cross-builds
# them, with lintian.

# Per Debian architecture: the machine's name (CMake's processor, the
# archive's, the note's and qemu's) and readelf's.
declare -A machine=([arm64]=aarch64 [ppc64el]=ppc64le [s390x]=s390x [riscv64]=riscv64)
declare -A elf=([arm64]=AArch64 [ppc64el]=PowerPC64 [s390x]='IBM S/390' [riscv64]=RISC-V)
need_source_package

# A minimal root with the cross compilers and C libraries of the
# architectures named, and one set of the tools that the tests and the
# packaging need.
cross_root() { # SUITE ROOT ARCH...
  local suite=$1 root=$2 arch packages=()
  shift 2
  step "cross: a minimal $suite root with the cross compilers for $*"
  minimal_root "$suite" "$root"
  for arch; do
    chroot "$root" dpkg --add-architecture "$arch"
    packages+=("crossbuild-essential-$arch" "libc6-dev:$arch")
  done
  { chroot "$root" apt-get update &&
    DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y --no-install-recommends \
      build-essential "${packages[@]}" cmake libgtest-dev qemu-user libnss-systemd \
      libnss-wrapper debhelper lintian binutils; } >> "$root.log" 2>&1 ||
    { tail -20 "$root.log"; exit 1; }
  copy_sources "$root/root/ccuserid"
  mkdir "$root/packages"
  cp "$scratch/src/ccuserid_${version}"* "$root/packages/"
}

# Whether an ELF file is a static executable of the architecture's machine,
# of the type that configuring chose (DYN, a static PIE, or EXEC), with
# RELRO and a stack that is not executable.
static_of() { # FILE ARCH TYPE
  local headers mark
  headers=$(readelf -hlW "$1")
  for mark in "Machine: *${elf[$2]}\$" "Type: *$3 " GNU_RELRO 'GNU_STACK.* RW  '; do
    grep -qE "$mark" <<<"$headers" || { echo "ci: $1 is not a static ${elf[$2]} $3: no $mark" >&2; exit 1; }
  done
  if grep -q INTERP <<<"$headers"; then
    echo "ci: $1 asks for a program interpreter" >&2
    exit 1
  fi
}

# One architecture, in its root: the program, its archive, the tables and
# the packages.  The tables' build is the host's, made once a root and
# configured anew for each architecture's program.
cross() { # ROOT ARCH
  local root=$1 arch=$2 m=${machine[$2]} type=DYN
  local built=$1/root/ccuserid/build-$2 top=useridtest-$version-linux-${machine[$2]}
  step "cross: $arch: the program and its archive"
  in_root "$root" sh -c "cd /root/ccuserid && cmake --preset $arch && cmake --build build-$arch -j2 &&
    cd build-$arch && cpack" > "$scratch/$arch-build.log" 2>&1 ||
    { tail -40 "$scratch/$arch-build.log"; exit 1; }
  grep -F "no start-up layout for glibc" "$scratch/$arch-build.log"
  if grep -F "no static PIE seen to start" "$scratch/$arch-build.log"; then
    type=EXEC
  fi
  static_of "$built/useridtest" "$arch" $type
  tar -xzf "$built/$top.tar.gz" -C "$scratch"
  static_of "$scratch/$top/bin/useridtest" "$arch" $type
  test "$(in_root "$root" "qemu-$m" "/root/ccuserid/build-$arch/useridtest")" = root
  # Ours among the notes: trixie's cross C library brings one of its own.
  readelf -n "$built/useridtest" | sed -n 's/.*Packaging Metadata: //p' |
    grep -xF "{\"name\":\"useridtest\",\"version\":\"$version\",\"architecture\":\"$m\"}" >/dev/null
  # The cross compiler links its own copy of the C library, which names the
  # glibc it holds; Built-Using names the target's libc6-dev.
  local glibc linked sbom=$scratch/$top/share/doc/ccuserid/useridtest.cdx.json
  glibc=$(chroot "$root" dpkg-query -W -f='${source:Version}' "libc6-dev:$arch")
  linked=$(chroot "$root" dpkg-query -W -f='${Built-Using}' "libc6-dev-$arch-cross" |
    sed -n 's/.*glibc (= \([^)]*\)).*/\1/p')
  validate "$sbom"
  test "$(/usr/bin/python3 .ci/sbom.py glibc "$sbom")" = "$linked"
  grep -qF "\"purl\": \"pkg:generic/useridtest@$version?arch=$m\"" "$sbom"
  echo "$top.tar.gz: a static ${elf[$arch]} program ($type), note and SBOM of $m and glibc $linked"

  step "cross: $arch: the process-level tables under qemu-$m"
  # The tests are the host's, run against this program; the rows that see
  # the program's own system calls (ptrace, seccomp) or need it executed
  # itself (set-user-ID, an empty root) say why they skip.  On s390x, which
  # is big-endian, the failure rows show that the child's report and the
  # record check hold there.
  in_root "$root" sh -c "cd /root/ccuserid &&
    cmake -S . -B build-tests -DCCUSERID_TESTS=ON \
      -DCCUSERID_TEST_PROGRAM=/root/ccuserid/build-$arch/useridtest \
      -DCCUSERID_TEST_EMULATOR=/usr/bin/qemu-$m &&
    cmake --build build-tests -j2 --target useridtest_test &&
    ctest --test-dir build-tests -R Useridtest --output-junit junit-$arch.xml" \
    > "$scratch/$arch-tests.log" 2>&1 || { tail -40 "$scratch/$arch-tests.log"; exit 1; }
  python3 .ci/junit.py "$arch under qemu-$m, as root" \
    "$root/root/ccuserid/build-tests/junit-$arch.xml" - \
    'Qemu|^Sandbox/|PipeRefused|EmptyRoot|ClosesWhatIsOpen|SetuidCopy|RunsAsTheEffectiveUser'

  step "cross: $arch: the packages, cross-built, and lintian"
  copy_sources "$root/build/$arch/ccuserid"
  in_root "$root" sh -c "cd /build/$arch/ccuserid && exec dpkg-buildpackage -a$arch -Pnocheck -J2 -us -uc -b" \
    > "$scratch/$arch-deb.log" 2>&1 || { tail -40 "$scratch/$arch-deb.log"; exit 1; }
  local deb=$root/build/$arch/useridtest_${version}_$arch.deb
  test "$(dpkg-deb -f "$deb" Architecture)" = "$arch"
  test "$(dpkg-deb -f "$deb" Built-Using)" = "glibc (= $glibc)"
  dpkg-deb -x "$deb" "$scratch/$arch-contents"
  # Debian's cross build gives configuring no emulator to try a static PIE
  # in: the program is a static executable at a fixed address.
  grep -F "no static PIE seen to start" "$scratch/$arch-deb.log"
  static_of "$scratch/$arch-contents/usr/bin/useridtest" "$arch" EXEC
  readelf -n "$scratch/$arch-contents/usr/bin/useridtest" | grep -qF "\"architecture\":\"$arch\""
  cp "$root/build/$arch/"*"_${version}_"* "$root/packages/"
  echo "useridtest_${version}_$arch.deb: a static ${elf[$arch]} program, Built-Using: glibc (= $glibc)"
  # Lintian takes a static executable at a fixed address for what it is, so
  # the override of the tag that a static PIE draws goes unused.  lint
  # judges by what lintian says: bookworm's also fails on the error it was
  # told to override.
  lint_arch=$arch lint "$arch" shared-library-lacks-prerequisites \
    chroot "$root" sh -c 'cd /packages && exec "$@"' sh lintian --fail-on none
}

cross_root bookworm "$scratch/cross-bookworm" arm64 ppc64el s390x
for arch in arm64 ppc64el s390x; do
  cross "$scratch/cross-bookworm" $arch
done
cross_root trixie "$scratch/cross-trixie" riscv64
cross "$scratch/cross-trixie" riscv64
