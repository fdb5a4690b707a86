# SPDX-License-Identifier: MIT
# What the stages of .ci/run share; sourced, not run.

step() { printf '\n== %s\n' "$*"; }

# The project's version, and the scratch directory of this run, removed
# however it ends.  It holds whole roots: /var/tmp is on disk, where /tmp
# may be a tmpfs that they would fill memory with.
version=$(sed -n 's/^project(ccuserid VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
scratch=$(mktemp -d /var/tmp/ccuserid-ci.XXXXXXXX)
chmod 755 "$scratch"
# However the run ends: no background job left running, no scratch left
# behind.
declare -A background=() awaited=()
cleanup() {
  end_jobs "${!background[@]}"
  rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT

# Sets live to the jobs named that still run (only those: an ended one's
# process group number may be another's by now).  It is called, not read
# from a pipe: a subshell sees no jobs.
live_jobs() { # NAME...
  local name running
  running=" $(jobs -rp | xargs) "
  live=()
  for name; do
    [[ $running != *" ${background[$name]} "* ]] || live+=("$name")
  done
}

# Ends the jobs named, however they are written: TERM to the process group
# of each one still running, and KILL to any group with a process left 10 s
# later (a job's own shell may end on TERM, and leave what ignores it).  It
# waits no longer than that for either; a job that it ended is not waited
# for again.
end_jobs() { # NAME...
  local name signal tries live group groups=() left
  live_jobs "$@"
  for name in "${live[@]}"; do
    groups+=("${background[$name]}")
  done
  for signal in TERM KILL; do
    left=()
    for group in "${groups[@]}"; do
      kill -"$signal" -- -"$group" 2>/dev/null && left+=("$group")
    done
    groups=("${left[@]}")
    for ((tries = 0; tries < 100 && ${#groups[@]}; tries++)); do
      sleep 0.1
      left=()
      for group in "${groups[@]}"; do
        ! kill -0 -- -"$group" 2>/dev/null || left+=("$group")
      done
      groups=("${left[@]}")
    done
  done
  ((${#groups[@]} == 0)) || echo "ci: processes left in groups ${groups[*]} after KILL" >&2
  live_jobs "$@"
  for name; do
    if [[ " ${live[*]} " != *" $name "* ]] && [ -z "${awaited[$name]:-}" ]; then
      wait "${background[$name]}" 2>/dev/null || true
      awaited[$name]=1
    fi
  done
}

# Starts a command (a function too) in the background, once a run, in a
# process group of its own that cleanup ends, reading nothing (job control
# would leave it the terminal); its output goes to $scratch/NAME.log.  It
# runs at the lowest priority: the stage in the foreground comes first, and
# jobs share the cores that it leaves idle.  A stage's own work in jobs
# sets priority=0 for them: it is the stage in the foreground.
start_job() { # NAME COMMAND...
  local name=$1
  shift
  [ -z "${background[$name]:-}" ] || return 0
  set -m
  { renice -n "${priority:-19}" -p "$BASHPID" > /dev/null && "$@"
    status=$?
    echo "$status" > "$scratch/$name.status"
    exit "$status"; } < /dev/null > "$scratch/$name.log" 2>&1 &
  background[$name]=$!
  set +m
}

# The bound of a test that a stage runs itself, as ctest's TIMEOUT bounds
# each of its tests (tests/CMakeLists.txt): past it, the test hung.
test_timeout=60

# Runs a command that a stage tests directly, ended past SECONDS (TERM, then
# KILL 10 s later, to its process group) and named, with timeout's status
# (124, or 137 after KILL).  It is no job: it runs as the stage's own step.
bounded() { # SECONDS COMMAND...
  local limit=$1 status=0
  shift
  timeout -k 10 "$limit" "$@" || status=$?
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "ci: $* did not end within $limit s: it hung, and was ended" >&2
  fi
  return "$status"
}

# Waits for jobs that run gtest programs, each test in them bounded as
# ctest bounds one: a program whose test ran for test_timeout is ended, and
# the test named with its output so far.  Failed tests are shown with their
# output.  It fails if any program failed or hung, once all have ended.
await_tests() { # JOB...
  local job runs status=0 left=("$@") live
  local -A seen=() since=() hung=()
  while ((${#left[@]})); do
    live_jobs "${left[@]}"
    left=()
    for job in "${live[@]}"; do
      # A test's start is its program's progress.
      runs=$(grep -c '^\[ RUN      \]' "$scratch/$job.log" || true)
      if [ "$runs" != "${seen[$job]:-}" ]; then
        seen[$job]=$runs since[$job]=$SECONDS
      elif ((SECONDS - since[$job] >= test_timeout)); then
        end_jobs "$job"
        hung[$job]=1
        continue
      fi
      left+=("$job")
    done
    ((${#left[@]} == 0)) || sleep 1
  done
  for job; do
    if [ -n "${hung[$job]:-}" ]; then
      status=1
      echo "ci: $job: $(grep '^\[ RUN      \]' "$scratch/$job.log" | tail -1 | cut -c14-)" \
        "ran for ${test_timeout} s, the bound of a test: it hung, and was ended; its output:" >&2
      awk '/^\[ RUN      \]/ { block = "" } { block = block $0 "\n" } END { printf "%s", block }' \
        "$scratch/$job.log" >&2
      continue
    fi
    local failed=0 shown
    if [ -z "${awaited[$job]:-}" ]; then
      wait "${background[$job]}" || failed=1
      awaited[$job]=1
    fi
    # Each failed or skipped test's block, from its start to its end; the
    # log's end if the program failed outside any test.
    shown=$(awk '/^\[ RUN      \]/ { block = "" } { block = block $0 "\n" }
      /^\[  (FAILED|SKIPPED) \] .* \([0-9]+ ms\)$/ { printf "== %s\n%s", FILENAME, block }' \
      "$scratch/$job.log")
    [ -z "$shown" ] || printf '%s\n' "$shown" >&2
    if ((failed)); then
      status=1
      echo "ci: $job failed" >&2
      [ -n "$shown" ] || tail -40 "$scratch/$job.log" >&2
    fi
  done
  return "$status"
}

# Waits for a job that start_job started, and fails as it failed, with the
# end of its log.  A job already waited for is not waited for again.
await_job() { # NAME
  [ -z "${awaited[$1]:-}" ] || return 0
  local status=0
  wait "${background[$1]}" || status=$?
  # A job whose status the shell no longer holds ("not a child", 127)
  # wrote it where it ended.
  if [ "$status" = 127 ] && [ -s "$scratch/$1.status" ]; then
    status=$(< "$scratch/$1.status")
  fi
  awaited[$1]=1
  [ "$status" = 0 ] || { tail -40 "$scratch/$1.log"; exit 1; }
}

# Every build and test run uses the cores there are: CMake's builds, ctest
# and dpkg-buildpackage's (-J, which hands debhelper its -j).
CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
CTEST_PARALLEL_LEVEL=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL

# Any name-service daemon running in the run's own PID namespace, by its
# command name (cut at 15 bytes).  One that a test started there, and that
# left the test's process tree, is found; one in a PID namespace of its own
# ends with it, and is another run's while it lasts.
daemons() {
  local own
  own=$(readlink /proc/self/ns/pid)
  find /proc/[0-9]*/ns/pid -maxdepth 0 -lname "${own//[/\[}" -printf '%h\n' 2>/dev/null |
    sed 's|/ns$|/comm|' | xargs -r cat 2>/dev/null |
    grep -E '^(slapd|nslcd|sssd.*|nscd|systemd-userdbd|systemd-userwor)$'
}

# What the system holds, to compare after the tests and after installing
# and removing the packages: every path with its mode and size, what /etc
# holds, the packages, and any name-service daemon running.
snapshot() {
  {
    find /usr /etc /var/lib/dpkg /var/lib/sss /run -xdev -path /var/lib/dpkg/triggers -prune -o \
      -printf '%p %m %s\n' 2>/dev/null | grep -vE '^/var/lib/dpkg/(status-old|available|lock)'
    find /etc -xdev -type f -exec sha256sum {} +
    dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version}\n'
    daemons || true
  } | sort
}

# A fresh copy of the sources under a directory, for one build there.
copy_sources() {
  mkdir -p "$1"
  git ls-files -co --exclude-standard | tar -cf - -T - | tar -xf - -C "$1"
}

# Ends the run with a failed step's log: first each failing test's own
# output, wherever it lies in the log (ctest's --output-on-failure block,
# or the lines that --verbose numbers with the test), then the log's end.
fail_with() { # LOG
  awk '
    NR == FNR {
      if (/^The following tests FAILED:/) summary = 1
      else if (summary && match($0, /^[ \t]*[0-9]+ - /)) failed[$1] = 1
      next
    }
    block && /^ *[0-9]+\/[0-9]+ Test +#/ { block = 0 }
    match($0, /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/) && /\*\*\*/ { block = 1 }
    { n = $1; sub(/:$/, "", n) }
    block || (n in failed && $1 == n ":") { print; shown = 1 }
    END { if (shown) print "== the end of the log" }
  ' "$1" "$1" >&2
  tail -40 "$1" >&2
  exit 1
}

# The build of the README's test command, for stages that need the program
# and its tests as built.
need_build() {
  [ -x build/tests/useridtest_test ] || { cmake --preset release && cmake --build build; }
}

# Checks ctest's JUnit results: none failed, and only the tests labelled
# root skipped, or those matching the pattern of what the machine lacks.
results() { # NAME JUNIT BUILD-DIRECTORY [LACKING-PATTERN [CTEST...]]
  local name=$1 junit=$2 dir=$3 lacking=${4:-}
  shift $(($# < 4 ? $# : 4))
  (($#)) || set -- ctest
  "$@" --test-dir "$dir" -N -L root --show-only=json-v1 > "$scratch/root-tests.json"
  python3 .ci/junit.py "$name" "$junit" "$scratch/root-tests.json" "$lacking"
}

# The tests of a build directory run again, for their JUnit results: a
# package build runs them through debhelper, which keeps none.
rerun_for_results() { # BUILD-DIRECTORY JUNIT [WRAPPER...]
  local dir=$1 junit=$2
  shift 2
  "$@" ctest --test-dir "$dir" --output-on-failure --output-junit "$junit" \
    > "$scratch/rerun.log" 2>&1 || fail_with "$scratch/rerun.log"
}

# Starts the bootstrap of each suite named, in the background, in a mount
# namespace of its own: it waits on the archive, not on the cores.  It ends
# as a tarball that minimal_root unpacks.  Jobs wait for it on a lock that
# the bootstrap holds until it ends: only the run's own shell can wait for
# a job.
bootstrap() { # SUITE...
  local suite lock
  for suite; do
    [ -z "${background[bootstrap-$suite]:-}" ] || continue
    exec {lock}> "$scratch/pristine-$suite.lock"
    flock "$lock"
    start_job "bootstrap-$suite" unshare --mount --propagation private sh -c '
      debootstrap --variant=minbase "$1" "$2/bootstrap-$1" &&
        tar -C "$2/bootstrap-$1" --numeric-owner -cf "$2/pristine-$1.tar.part" . &&
        mv "$2/pristine-$1.tar.part" "$2/pristine-$1.tar" &&
        rm -rf --one-file-system "$2/bootstrap-$1"' sh "$suite" "$scratch"
    exec {lock}>&-
  done
}

# A minimal root of a suite, with the packages named: a fresh copy of its
# bootstrap, so that roots share the bootstrap, never each other's changes.
# It may be made in the run's own shell, or in a job once that shell has
# started the bootstrap (a job's own jobs would outlive it).
minimal_root() { # SUITE DIR [PACKAGE...]
  local suite=$1 dir=$2
  shift 2
  if [ "$BASHPID" = "$$" ]; then
    bootstrap "$suite"
    await_job "bootstrap-$suite"
  else
    [ -n "${background[bootstrap-$suite]:-}" ] || { echo "ci: no bootstrap of $suite" >&2; exit 1; }
    flock -s "$scratch/pristine-$suite.lock" true
    [ -e "$scratch/pristine-$suite.tar" ] || { tail -40 "$scratch/bootstrap-$suite.log"; exit 1; }
  fi
  mkdir -p "$dir"
  tar -C "$dir" --numeric-owner -xpf "$scratch/pristine-$suite.tar"
  if (($#)); then
    # The root is thrown away: dpkg need not sync each file it unpacks.
    DEBIAN_FRONTEND=noninteractive chroot "$dir" apt-get install -y --no-install-recommends \
      -o Dpkg::Options::=--force-unsafe-io "$@" \
      >> "$dir.log" 2>&1 || { tail -20 "$dir.log"; exit 1; }
  fi
}

# The package note, as systemd's tools read it.
note() {
  systemd-analyze inspect-elf "$1" |
    sed -n 's/^ *\(type\|os\|osVersion\|name\|version\|architecture\): /\1=/p' | xargs
}

# The SBOM against the CycloneDX schemas, fetched once as the CycloneDX
# library's package.
validate() { # SBOM
  if [ ! -d "$scratch/cyclonedx/package" ]; then
    mkdir -p "$scratch/cyclonedx"
    (cd "$scratch/cyclonedx" && npm pack --silent @cyclonedx/cyclonedx-library@10.5.1 >/dev/null &&
      tar -xzf cyclonedx-cyclonedx-library-*.tgz)
  fi
  /usr/bin/python3 .ci/sbom.py validate "$scratch/cyclonedx/package/res/schema" "$1"
}

# The source package, built once a run.
need_source_package() {
  [ ! -e "$scratch/src/ccuserid_${version}.dsc" ] || return 0
  copy_sources "$scratch/src/ccuserid"
  (cd "$scratch/src/ccuserid" && dpkg-buildpackage -us -uc -S) > "$scratch/src.log" 2>&1 ||
    fail_with "$scratch/src.log"
}

# Runs a command as nobody, with an ordinary user's PATH, which has no sbin.
as_nobody() { # HOME COMMAND...
  local home=$1
  shift
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" "$@"
}

# The binary packages, built once a run, twice, each in a directory of its
# own under another path (the bytes must depend on neither): as nobody with
# their tests, whose results count (ctest's lines in deb1.log), as the
# build daemons build them; and as root without them (-Pnocheck), which
# must build the same bytes.  The second is a job, on what the first
# leaves idle.
need_packages() {
  need_source_package
  [ ! -e "$scratch/deb1/useridtest_${version}_amd64.deb" ] || return 0
  copy_sources "$scratch/deb1/source1"
  copy_sources "$scratch/deb2/source2"
  chown -R nobody:nogroup "$scratch/deb1"
  start_job deb2 sh -c 'cd "$1" && exec dpkg-buildpackage -us -uc -b -J -Pnocheck' sh \
    "$scratch/deb2/source2"
  (cd "$scratch/deb1/source1" && as_nobody "$scratch/deb1" dpkg-buildpackage -us -uc -b -J) \
    > "$scratch/deb1.log" 2>&1 || fail_with "$scratch/deb1.log"
  await_job deb2
}

# Lints the packages in the current directory: each lintian generation knows
# only one of the two tags that the program's static link draws, so the
# other's override is the one that may go unused (trixie's knows
# bookworm's).
lint() { # NAME UNUSED-TAG LINTIAN...
  local name=$1 unused=$2
  shift 2
  "$@" --pedantic -I -E --show-overrides "ccuserid_${version}_${lint_arch:-amd64}.changes" \
    "ccuserid_${version}_source.changes" 2>&1 | grep -v '^N: ' | tee "$scratch/lintian-$name"
  if grep -E '^[EW]: |unused-override' "$scratch/lintian-$name" | grep -vF "unused-override $unused "; then
    echo "ci: $name's lintian has errors, warnings or unused overrides" >&2
    exit 1
  fi
}

# Runs a command as root in ROOT, made the root of a mount namespace of its
# own: pivot_root, not chroot, which refuses user namespaces.
in_root() { # ROOT COMMAND...
  unshare --mount --propagation private bash -c '
    set -e
    root=$1
    shift
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    cd "$root"
    mkdir -p .oldroot
    pivot_root . .oldroot
    umount -l /.oldroot
    cd /
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      CMAKE_BUILD_PARALLEL_LEVEL="$CMAKE_BUILD_PARALLEL_LEVEL" \
      CTEST_PARALLEL_LEVEL="$CTEST_PARALLEL_LEVEL" "$@"' sh "$@"
}
