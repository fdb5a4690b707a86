# SPDX-License-Identifier: MIT
# Stage differential: the differential test (tests/differential/) in minimal
# roots of Debian 11, 12 and 13, glibc 2.31, 2.36 and 2.41, each the root's
# own getent against the program built here.  Each root's lookups, those
# answered in-process and its release are printed; any disagreement (or a
# skip) fails the stage, with its cases, once every root has run.  The
# roots are minimal_root's shared bootstraps.
suites=(bullseye bookworm trixie)
if [ "$1" = prepare ]; then
  bootstrap "${suites[@]}"
  return 0
fi
need_build
cmake --build build --target differential > "$scratch/differential-build.log" 2>&1 ||
  { tail -40 "$scratch/differential-build.log"; exit 1; }
failed=()
for suite in "${suites[@]}"; do
  step "differential: $suite"
  root=$scratch/differential-$suite
  minimal_root "$suite" "$root"
  start=$SECONDS
  log=$scratch/differential-$suite.log
  # Bounded as ctest bounds its Differential.Host.
  if bounded 900 build/tests/differential/differential --root "$root" \
    --program "$PWD/build/useridtest" > "$log" 2>&1; then
    sed -n '/^differential: /,$p' "$log"
  else
    cat "$log"
    failed+=("$suite")
  fi
  echo "differential: $suite took $((SECONDS - start)) s"
  rm -rf --one-file-system "$root"
done
if ((${#failed[@]})); then
  echo "ci: the program and getent disagree, or the test could not run, in: ${failed[*]}" >&2
  exit 1
fi
