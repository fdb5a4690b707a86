# SPDX-License-Identifier: MIT
# Stage cross: the other architectures that Debian builds, each with
# Debian's cross compiler.  The release architectures of Debian 12 and the
# ports share one minimal bookworm root and one install; riscv64, a release
# architecture from Debian 13 on, has a trixie root (each run in with
# in_root).  For each release architecture: the program and its archive
# (static executables of that ELF machine, with the note and SBOM of that
# architecture and its glibc), the process-level tables under its
# qemu-user emulator, and the packages cross-built as Debian cross-builds
# them, with lintian.  For each port: the program and a short table under
# qemu.

# Per Debian architecture: the machine's name (CMake's processor, the
# archive's and the note's), qemu's where it differs, and readelf's.
declare -A machine=([arm64]=aarch64 [armhf]=armhf [armel]=armel [i386]=i686 [mips64el]=mips64el
  [mipsel]=mipsel [ppc64el]=ppc64le [s390x]=s390x [riscv64]=riscv64 [powerpc]=ppc [ppc64]=ppc64
  [sparc64]=sparc64 [m68k]=m68k [hppa]=hppa [sh4]=sh4 [alpha]=alpha)
declare -A qemu=([armhf]=arm [armel]=arm [i386]=i386)
declare -A elf=([arm64]=AArch64 [armhf]=ARM [armel]=ARM [i386]='Intel 80386'
  [mips64el]='MIPS R3000' [mipsel]='MIPS R3000' [ppc64el]=PowerPC64 [s390x]='IBM S/390'
  [riscv64]=RISC-V [powerpc]=PowerPC [ppc64]=PowerPC64 [sparc64]='Sparc v9' [m68k]=MC68000
  [hppa]=HPPA [sh4]='Renesas / SuperH SH' [alpha]=Alpha)
# The ports' compilers, by triplet: the ports archive has no libc6-dev of
# theirs, only the C library that each cross compiler brings.
declare -A triplet=([powerpc]=powerpc-linux-gnu [ppc64]=powerpc64-linux-gnu
  [sparc64]=sparc64-linux-gnu [m68k]=m68k-linux-gnu [hppa]=hppa-linux-gnu [sh4]=sh4-linux-gnu
  [alpha]=alpha-linux-gnu)
# Bookworm's qemu-user starts no static program of these, not even an empty
# one: it hangs under qemu-sh4 and crashes under qemu-alpha (dynamic ones
# run); trixie's does the same with the program.  They are built and
# checked, not run.
declare -A unrun=([sh4]=hangs [alpha]=crashes)
releases=(arm64 armhf armel i386 mips64el mipsel ppc64el s390x)
ports=(powerpc ppc64 sparc64 m68k hppa sh4 alpha)

# A minimal root with the cross compilers and C libraries of the
# architectures named (release architectures, or ports by their compilers'
# triplets), and one set of the tools that the tests and the packaging
# need, all in one install.
cross_root() { # SUITE ROOT RELEASE-ARCH... [-- PORT-TRIPLET...]
  local suite=$1 root=$2 arch packages=()
  shift 2
  step "cross: a minimal $suite root with the cross compilers for $*"
  minimal_root "$suite" "$root"
  while (($#)) && [ "$1" != -- ]; do
    chroot "$root" dpkg --add-architecture "$1"
    packages+=("crossbuild-essential-$1" "libc6-dev:$1")
    shift
  done
  (($#)) && shift
  for arch; do
    packages+=("g++-$arch")
  done
  # The root is thrown away: dpkg need not sync each file it unpacks.
  { chroot "$root" apt-get update &&
    DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y --no-install-recommends \
      -o Dpkg::Options::=--force-unsafe-io build-essential "${packages[@]}" cmake libgtest-dev \
      qemu-user libnss-systemd libnss-wrapper debhelper lintian binutils; } >> "$root.log" 2>&1 ||
    { tail -20 "$root.log"; exit 1; }
}

# The roots install from the start of the run, beside the stages before.
if [ "$1" = prepare ]; then
  ports_triplets=()
  for arch in "${ports[@]}"; do
    ports_triplets+=("${triplet[$arch]}")
  done
  bootstrap bookworm trixie
  start_job cross-bookworm-root cross_root bookworm "$scratch/cross-bookworm" "${releases[@]}" \
    -- "${ports_triplets[@]}"
  start_job cross-trixie-root cross_root trixie "$scratch/cross-trixie" riscv64
  return 0
fi

# A cross root, once installed, with the sources, the source package and
# the host's tests, built once a root: they run the program and the
# emulator put at two paths for each architecture in turn.
cross_tests() { # NAME ROOT
  local root=$2
  await_job "$1"
  cat "$scratch/$1.log"
  copy_sources "$root/root/ccuserid"
  mkdir "$root/packages"
  cp "$scratch/src/ccuserid_${version}"* "$root/packages/"
  mkdir -m 755 "$root/emulated"
  in_root "$root" sh -c "cd /root/ccuserid &&
    cmake -S . -B build-tests -DCCUSERID_TESTS=ON \
      -DCCUSERID_TEST_PROGRAM=/emulated/useridtest -DCCUSERID_TEST_EMULATOR=/emulated/qemu &&
    cmake --build build-tests --target useridtest_test" > "$root-tests.log" 2>&1 ||
    { tail -40 "$root-tests.log"; exit 1; }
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

# The program of one architecture, in its root, built by its preset (with
# its archive but for a port), as a static executable that names root
# under its emulator and carries the note of its machine.  Sets type.
program() { # ROOT ARCH [TARGET]
  local root=$1 arch=$2 m=${machine[$2]} target=${3:-all} built=$1/root/ccuserid/build-$2
  local package="&& cd build-$arch && cpack"
  [ "$target" = all ] || package=
  step "cross: $arch: the program${package:+ and its archive}"
  in_root "$root" sh -c "cd /root/ccuserid && cmake --preset $arch &&
    cmake --build build-$arch --target $target $package" > "$scratch/$arch-build.log" 2>&1 ||
    { tail -40 "$scratch/$arch-build.log"; exit 1; }
  grep -F "no start-up layout for glibc" "$scratch/$arch-build.log"
  type=DYN
  if grep -F "no static PIE seen to start" "$scratch/$arch-build.log"; then
    type=EXEC
  fi
  static_of "$built/useridtest" "$arch" $type
  [ -n "${unrun[$arch]:-}" ] ||
    test "$(in_root "$root" "qemu-${qemu[$arch]:-$m}" "/root/ccuserid/build-$arch/useridtest")" = root
  # Ours among the notes: trixie's cross C library brings one of its own.
  readelf -n "$built/useridtest" | sed -n 's/.*Packaging Metadata: //p' |
    grep -xF "{\"name\":\"useridtest\",\"version\":\"$version\",\"architecture\":\"$m\"}" >/dev/null
}

# The process-level tests of the root's build run against one
# architecture's program under its emulator: those matching the pattern.
# The rows that see the program's own system calls (ptrace, seccomp) or
# need it executed itself (set-user-ID, an empty root) say why they skip.
tables() { # ROOT ARCH PATTERN WHAT
  local root=$1 arch=$2 q=qemu-${qemu[$2]:-${machine[$2]}}
  step "cross: $arch: $4 under $q"
  ln -f "$root/root/ccuserid/build-$arch/useridtest" "$root/emulated/useridtest"
  ln -f "$root/usr/bin/$q" "$root/emulated/qemu"
  in_root "$root" ctest --test-dir /root/ccuserid/build-tests -R "$3" \
    --output-junit "junit-$arch.xml" > "$scratch/$arch-tests.log" 2>&1 ||
    { tail -40 "$scratch/$arch-tests.log"; exit 1; }
  python3 .ci/junit.py "$arch under $q, as root" \
    "$root/root/ccuserid/build-tests/junit-$arch.xml" - \
    'Qemu|^Sandbox/|Refused|EmptyRoot|ClosesWhatIsOpen|SetuidCopy|RunsAsTheEffectiveUser'
}

# One release architecture, in its root: the program, its archive, the
# tables and the packages.  Lintian comes after, once for all.
release() { # ROOT ARCH
  local root=$1 arch=$2 m=${machine[$2]} top=useridtest-$version-linux-${machine[$2]}
  program "$root" "$arch"
  tar -xzf "$root/root/ccuserid/build-$arch/$top.tar.gz" -C "$scratch"
  static_of "$scratch/$top/bin/useridtest" "$arch" $type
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

  # On s390x, which is big-endian, the failure rows show that the child's
  # report and the record check hold there.
  tables "$root" "$arch" Useridtest "the process-level tables"

  step "cross: $arch: the packages, cross-built"
  copy_sources "$root/build/$arch/ccuserid"
  in_root "$root" sh -c "cd /build/$arch/ccuserid && exec dpkg-buildpackage -a$arch -Pnocheck -J -us -uc -b" \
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
}

# The packages of the release architectures built in a root, linted
# together.  Lintian takes a static executable at a fixed address for what
# it is, so the override of the tag that a static PIE draws goes unused.
# lint judges by what lintian says: bookworm's also fails on the error it
# was told to override.
lint_cross() { # ROOT ARCH...
  local root=$1 first=$2 arch changes=()
  shift
  step "cross: lintian of the packages for $*"
  for arch; do
    [ "$arch" = "$first" ] || changes+=("ccuserid_${version}_$arch.changes")
  done
  lint_arch=$first lint "$first" shared-library-lacks-prerequisites \
    chroot "$root" sh -c 'cd /packages && exec "$@"' sh lintian --fail-on none "${changes[@]}"
}

# A port's short table: root, a files user, user IDs above 2^31 with a
# record and without, a user that only getent knows, and a full device.
short='^(Fixture/Useridtest[.].*/(Plain|RootUnderAnotherName|IdAbove2To31|NoRecordAbove2To31|FullDevice)|Getent/Useridtest[.].*/Named)( |$)'

need_source_package
cross_tests cross-bookworm-root "$scratch/cross-bookworm"
for arch in "${releases[@]}"; do
  release "$scratch/cross-bookworm" "$arch"
done
lint_cross "$scratch/cross-bookworm" "${releases[@]}"
for arch in "${ports[@]}"; do
  program "$scratch/cross-bookworm" "$arch" useridtest
  if [ -n "${unrun[$arch]:-}" ]; then
    echo "ci: $arch: not run: a static program ${unrun[$arch]} under bookworm's qemu-${machine[$arch]}"
  else
    tables "$scratch/cross-bookworm" "$arch" "$short" "a short table"
  fi
done
cross_tests cross-trixie-root "$scratch/cross-trixie"
release "$scratch/cross-trixie" riscv64
lint_cross "$scratch/cross-trixie" riscv64
