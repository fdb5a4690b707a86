# SPDX-License-Identifier: MIT
# Stage consumers: the install, programs that use the library through CMake,
# pkg-config and as a subproject, the manual pages, the portable archive,
# its SBOM and the package note.
[ "$1" = run ] || return 0
need_build
expected=$(build/useridtest)

step "consumers: install, and consumers through CMake and pkg-config"
prefix=$scratch/prefix
cmake --install build --prefix "$prefix"
expected=$(build/useridtest)
for lang in CXX C; do
  cmake -S tests/consumer -B "$scratch/consumer-$lang" -DCONSUMER_LANGUAGE=$lang \
    -DCMAKE_PREFIX_PATH="$prefix"
  cmake --build "$scratch/consumer-$lang"
  test "$("$scratch/consumer-$lang/consumer")" = "$expected"
done
pcdir=$(dirname "$(find "$prefix" -name ccuserid.pc)")
# shellcheck disable=SC2046 # pkg-config's flags are meant to split
cc -o "$scratch/pkgconfig-consumer" tests/consumer/main.c \
  $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs ccuserid)
test "$("$scratch/pkgconfig-consumer")" = "$expected"
echo "every consumer printed: $expected"

step "consumers: as a subproject, through add_subdirectory and FetchContent"
for how in subdirectory fetchcontent; do
  parent=$scratch/parent-$how
  cmake -S tests/consumer -B "$parent" -DCONSUMER_LANGUAGE=C -DCONSUMER_HOW=$how \
    -DCCUSERID_SOURCE="$PWD"
  cmake --build "$parent"
  test "$("$parent/consumer")" = "$expected"
  # The parent's build type, tests, packaging, targets and install are its own.
  grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$parent/CMakeCache.txt"
  if grep -q '^BUILD_TESTING' "$parent/CMakeCache.txt" || [ -e "$parent/CPackConfig.cmake" ] ||
     [ -e "$parent/DartConfiguration.tcl" ] || find "$parent" -name CTestTestfile.cmake | grep -q .; then
    echo "ci: the $how parent got tests or packaging it did not ask for" >&2
    exit 1
  fi
  targets=$(cmake --build "$parent" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p' |
    grep -vE '^(all|clean|depend|edit_cache|rebuild_cache|install|install/local|install/strip|list_install_components|main\.[ios])$' |
    sort | tr '\n' ' ')
  test "$targets" = "ccuserid consumer " || { echo "ci: $how parent has targets: $targets" >&2; exit 1; }
  cmake --install "$parent" --prefix "$parent/installed"
  test "$(cd "$parent/installed" && find . -type f)" = "./bin/consumer"
done
echo "both parents built, ran and kept their own build type, targets and install"

step "consumers: manual pages render without warnings"
for page in man/useridtest.1 man/ccuserid.3; do
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    printf '%s\n' "$warnings" >&2
    exit 1
  fi
done

step "consumers: the portable archive"
(cd build && cpack)
archive=build/useridtest-$version-linux-x86_64.tar.gz
top=useridtest-$version-linux-x86_64
doc=$top/share/doc/ccuserid
test "$(tar -tzf "$archive" | grep -v '/$' | sort | tr '\n' ' ')" = \
  "$top/bin/useridtest $doc/LGPL-2.1 $doc/LICENSE $doc/NOTICE $doc/README.md $doc/useridtest.cdx.json $top/share/man/man1/useridtest.1 "
tar -xzf "$archive" -C "$scratch"
test "$("$scratch/$top/bin/useridtest")" = "$expected"
cmp "$scratch/$doc/LGPL-2.1" /usr/share/common-licenses/LGPL-2.1
grep -F "glibc $(dpkg-query -W -f='${source:Version}' "libc6-dev:$(dpkg --print-architecture)")" \
  "$scratch/$doc/NOTICE"

step "consumers: the SBOM against the CycloneDX schema, and the package note"
validate "$scratch/$doc/useridtest.cdx.json"
test "$(note build/useridtest)" = "name=useridtest version=$version architecture=x86_64"
echo "the SBOM is valid CycloneDX 1.5; build/useridtest: $(note build/useridtest)"

