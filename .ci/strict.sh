# SPDX-License-Identifier: MIT
# Stage strict: how the program is linked and laid out, warnings as errors
# on every target and with a packager's fortification, clang-tidy,
# cppcheck, formatting, and the in-process tests under the sanitizers.
[ "$1" = run ] || return 0
need_build

step "strict: the executable needs no program interpreter and no shared library"
if readelf -lWd build/useridtest | grep -E 'INTERP|NEEDED'; then
  echo "ci: build/useridtest is not static" >&2
  exit 1
fi
# The hardening that the layout must keep: a PIE bound at once, with RELRO,
# a stack that is not executable, and four segments: R, R E, R, RW.
hardening=$(readelf -hldW build/useridtest)
for mark in 'Type: *DYN' 'FLAGS.*BIND_NOW' 'GNU_RELRO' 'GNU_STACK.* RW  '; do
  grep -qE "$mark" <<<"$hardening" || { echo "ci: build/useridtest lacks $mark" >&2; exit 1; }
done
segments=$(awk '$1 == "LOAD" { f = ""; for (i = 7; i < NF; i++) f = f $i; printf "%s ", f }' \
  <<<"$hardening")
test "$segments" = "R RE R RW " ||
  { echo "ci: the segments changed:" >&2; grep LOAD <<<"$hardening" >&2; exit 1; }
echo "static PIE, BIND_NOW, GNU_RELRO, non-executable stack, segments R / R E / R / RW"

step "strict: the start-up layout serves every CPU level"
sh .ci/layout.sh

step "strict: warnings as errors, every target"
cmake -S . -B build-strict -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build build-strict --target all useridbench emptyprogram laidoutemptyprogram systemcalls \
  dynamicuseridtest startlayout

step "strict: a packager's fortification level, with warnings as errors"
# Several distributions' default flags now ask for level 3; the build keeps
# it and defines nothing twice.
CXXFLAGS="-O2 -D_FORTIFY_SOURCE=3" CFLAGS="-O2 -D_FORTIFY_SOURCE=3" \
  cmake -S . -B "$scratch/fortify3" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build "$scratch/fortify3"
test "$("$scratch/fortify3/useridtest")" = "$(build/useridtest)"

# Headers are checked where they are included.
units=(ccuserid.cpp useridtest.cpp getentname.cpp nsswitch.cpp runprogram.cpp tests/*.cpp tests/*.c
       tests/differential/*.cpp tests/differential/*.c
       tests/consumer/main.* bench/*.cpp layout/*.cpp)
sources=(ccuserid.h getentname.h nsswitch.h runprogram.h tests/*.h testsupport/*.h tests/fuzz/*.cpp
         "${units[@]}")
step "strict: clang-tidy"
# Every core: it is the slowest step of the stage.
# The freestanding modules are built with gcc's own flags, which clang
# does not know; cppcheck and clang-format still read them.
printf '%s\n' "${units[@]}" | grep -v '^tests/differential/.*\.c$' |
  xargs -P"$(nproc)" -n3 clang-tidy -p build-strict --quiet 2>/dev/null
step "strict: cppcheck"
cppcheck -j"$(nproc)" --enable=warning,style,performance,portability --std=c++20 --library=posix,gnu,googletest \
  --inline-suppr --error-exitcode=1 --quiet --suppress=missingIncludeSystem -I . -I tests \
  -I testsupport "${units[@]}"
step "strict: formatting"
clang-format --dry-run --Werror "${sources[@]}"

step "strict: in-process tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --workflow --preset sanitize

step "strict: the readers fuzzed, under AddressSanitizer and UndefinedBehaviorSanitizer"
# A bounded number of runs from the seed corpus (copied: libFuzzer adds what
# it finds to the first directory); a crash, a leak or a sanitizer's report
# ends the run with a failure.
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCCUSERID_FUZZ=ON \
  -DCCUSERID_TESTS=OFF -DCCUSERID_BENCHMARK=OFF > "$scratch/fuzz-configure.log" 2>&1 ||
  fail_with "$scratch/fuzz-configure.log"
cmake --build build-fuzz --target nsswitch_fuzz record_fuzz
# The two side by side: each is one process on one core.  An input that
# runs for a test's bound is a hang, which libFuzzer reports with the
# input; the whole run has a bound of its own.
for target in nsswitch record; do
  cp -r "tests/fuzz/corpus/$target" "$scratch/corpus-$target"
  start_job "fuzz-$target" bounded 1800 build-fuzz/tests/fuzz/${target}_fuzz -runs=500000 \
    -timeout="$test_timeout" "$scratch/corpus-$target"
done
for target in nsswitch record; do
  await_job "fuzz-$target"
  echo "${target}_fuzz: $(grep -o 'Done [0-9]* runs.*' "$scratch/fuzz-$target.log")"
done
