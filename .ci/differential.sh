# SPDX-License-Identifier: MIT
# Stage differential: the differential test (tests/differential/) in minimal
# roots of Debian 11, 12 and 13, glibc 2.31, 2.36 and 2.41, each the root's
# own getent against the program built here.  Any disagreement fails the
# stage, with its case; each root's lookups, those answered in-process and
# its release are printed.  The roots are minimal_root's shared bootstraps.
need_build
cmake --build build --target differential > "$scratch/differential-build.log" 2>&1 ||
  { tail -40 "$scratch/differential-build.log"; exit 1; }
for suite in bullseye bookworm trixie; do
  step "differential: $suite"
  root=$scratch/differential-$suite
  minimal_root "$suite" "$root"
  start=$SECONDS
  log=$scratch/differential-$suite.log
  build/tests/differential/differential --root "$root" --program "$PWD/build/useridtest" \
    > "$log" 2>&1 || { cat "$log"; exit 1; }
  sed -n '/^differential: /,$p' "$log"
  echo "differential: $suite took $((SECONDS - start)) s"
  rm -rf --one-file-system "$root"
done
