# SPDX-License-Identifier: MIT
# Stage containers: the program under a real runtime, podman with runc,
# as root and rootless (nobody, --userns=keep-id), in the image target's
# image, which holds it alone, and in one with an /etc/passwd and getent,
# made from it as the README says; and the image target itself: two builds
# from two trees give one digest.  podman's configuration, storage and state
# lie in the scratch directory and it runs in private mount and PID
# namespaces, whose end ends every process it started; its containers are
# removed, and the cgroups that runc made for them, when the stage ends.
[ "$1" = run ] || return 0
need_build

step "containers: the image, built twice"
pod=$scratch/podman
cgroup=${scratch##*/}
mkdir -p "$pod/rootless/home" "$pod/rootless/run" "$pod/etc"
# runc, not crun, which refuses a hybrid cgroup hierarchy; cgroups by
# cgroupfs, under a parent of the stage's own; podman's default limits are
# above those a process may set on some machines; no network, which needs
# none of the network stack; and never a registry.
podman_conf() { # DIR TMPDIR
  cat > "$1/containers.conf" <<CONF
[containers]
netns = "none"
cgroups = "no-conmon"
default_ulimits = ["nofile=1024:1024", "nproc=4096:4096"]
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "none"
pull_policy = "never"
tmp_dir = "$2"
image_copy_tmp_dir = "$2"
CONF
  cat > "$1/storage.conf" <<CONF
[storage]
driver = "vfs"
graphroot = "$1/storage"
runroot = "$1/state"
CONF
}
podman_conf "$pod" "$pod/tmp"
mkdir -p "$pod/second/tmp"
podman_conf "$pod/second" "$pod/second/tmp"
podman_conf "$pod/rootless" "$pod/rootless/run/tmp"
chown -R nobody:nogroup "$pod/rootless"
chmod 700 "$pod/rootless/run"

# The cgroups that the stage's own shell is in, one a hierarchy, as
# directories, but a hierarchy's root: that is every process's.
own_cgroups() {
  awk 'NR == FNR { i = index($0, ":"); rest = substr($0, i + 1); j = index(rest, ":")
      path[substr(rest, 1, j - 1)] = substr(rest, j + 1); next }
    $3 == "cgroup2" && ("" in path) && path[""] != "/" { print $2 path[""] }
    $3 == "cgroup" {
      split($4, option, ",")
      for (k in option) mounted[option[k]] = 1
      for (c in path) {
        if (c == "" || path[c] == "/") continue
        n = split(c, controller, ","); all = 1
        for (m = 1; m <= n; m++) if (!(controller[m] in mounted)) all = 0
        if (all) print $2 path[c]
      }
      delete mounted
    }' /proc/self/cgroup /proc/self/mounts
}
# What podman may leave on the machine, and only what the stage's own
# steps could change: its default places, its /var/tmp (a directory of the
# stage's, below), the cgroup parent of its containers in every hierarchy
# and the subtree of the stage's own cgroups, and any name-service daemon
# left running.  Other processes' cgroups, /var/tmp, /dev/shm (private to
# the stage's namespace) and /run are theirs.
podman_traces() {
  daemons || true
  find /var/lib/containers 2>/dev/null || true
  ls -d /run/containers /run/libpod 2>/dev/null || true
  find "$pod/var-tmp" -mindepth 1 -maxdepth 1 ! -name "${scratch##*/}" 2>/dev/null || true
  find /sys/fs/cgroup -type d -name "$cgroup" 2>/dev/null || true
  own_cgroups | while read -r dir; do find "$dir" -type d 2>/dev/null || true; done
}
podman_traces | sort > "$scratch/containers-before"

# containers/image keeps its blob cache in /var/lib/containers whatever the
# storage says; the stage mounts its own there, on a mount point it makes
# if the machine has none.
made_cache_point=
if [ ! -d /var/lib/containers ]; then
  mkdir /var/lib/containers
  made_cache_point=1
fi

# The cgroups that runc made, the cache's mount point, and any container
# left, however the stage ends.
containers_cleanup() {
  find /sys/fs/cgroup -maxdepth 2 -type d -name "$cgroup" -prune -exec find {} -depth -type d -delete \;
  [ -z "$made_cache_point" ] || rmdir /var/lib/containers
  made_cache_point=
}
# A cleanup that fails still ends the run's jobs and scratch.
trap 'containers_cleanup || true; cleanup' EXIT

# Reads files as the container's user sees them: how the runtime left
# /etc/passwd (in the image that holds nothing to read it with), and the
# process's own state.  It prints each file's bytes, or why it cannot.
cc -static -Os -o "$pod/read" -x c - <<'READ'
#include <errno.h>
#include <stdio.h>
#include <string.h>
int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    FILE *f = fopen(argv[i], "r");
    if (!f) {
      printf("== %s: %s\n", argv[i], strerror(errno));
      continue;
    }
    printf("== %s\n", argv[i]);
    for (int c; (c = getc(f)) != EOF;)
      putchar(c);
    fclose(f);
  }
  return ferror(stdout);
}
READ

# The image with an /etc/passwd: the image's users, glibc's getent to name
# them, and the program copied in from the image as the README says.
base=$pod/base
mkdir -p "$base/etc"
cat > "$base/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/bin/sh
app:x:1000:1000:app:/home/app:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin
PASSWD
printf 'root:x:0:\napp:x:1000:\nnogroup:x:65534:\n' > "$base/etc/group"
printf 'passwd: files\ngroup: files\n' > "$base/etc/nsswitch.conf"
# getent and the libraries it loads, at the paths it loads them from.
# shellcheck disable=SC2046 # one path a line
tar -C / -chf - usr/bin/getent $(ldd /usr/bin/getent | grep -o '/[^ ]*' | cut -c2-) |
  tar -xf - -C "$base"
tar -C "$base" --numeric-owner --owner=0 --group=0 -cf "$pod/base.tar" .
cat > "$pod/Containerfile" <<CONTAINERFILE
FROM localhost/ccuserid-ci-base
COPY --from=localhost/useridtest:$version /usr/local/bin/useridtest /usr/local/bin/useridtest
COPY --from=localhost/useridtest:$version /usr/local/share/doc/ccuserid/ /usr/local/share/doc/ccuserid/
CONTAINERFILE

second=$scratch/second/ccuserid
copy_sources "$second"

# Everything that runs podman, in private mount and PID namespaces.
containers_inside() {
  set -euo pipefail
  # podman's locks live in /dev/shm, runc's state in /run, the blob cache
  # in /var/lib/containers, rootless podman's subordinate IDs in /etc/subuid
  # and /etc/subgid: all private to this namespace.
  mount -t tmpfs tmpfs /dev/shm
  mount -t tmpfs tmpfs /run
  mount -t tmpfs tmpfs /var/lib/containers
  # /var/tmp, where podman and its libraries put what they unpack (rootless
  # podman's load of an archive, whatever tmp_dir says), is a directory of
  # the stage's, open to all as /var/tmp is: only what podman puts there
  # lies in it, with the scratch directory bound in at its path.
  mkdir -p "$pod/var-tmp/${scratch##*/}"
  chmod 1777 "$pod/var-tmp"
  mount --bind "$scratch" "$pod/var-tmp/${scratch##*/}"
  mount --rbind "$pod/var-tmp" /var/tmp
  cp -a /etc/. "$pod/etc"
  echo "nobody:200000:65536" > "$pod/etc/subuid"
  echo "nobody:200000:65536" > "$pod/etc/subgid"
  mount --bind "$pod/etc" /etc
  export CONTAINERS_CONF=$pod/containers.conf CONTAINERS_STORAGE_CONF=$pod/storage.conf
  export TMPDIR=$pod/tmp
  mkdir -p "$TMPDIR"
  # Each podman command bounded, a run of the program in a container too:
  # one that hangs is ended, and named.
  root() { bounded 300 podman --log-level=error "$@"; }
  # From a directory of its own: nobody may not enter the sources' one.
  rootless() {
    bounded 300 setpriv --reuid=nobody --regid=nogroup --clear-groups env -i -C "$pod/rootless/home" PATH=/usr/bin:/bin \
      HOME="$pod/rootless/home" XDG_RUNTIME_DIR="$pod/rootless/run" TMPDIR="$pod/rootless/run/tmp" \
      CONTAINERS_CONF="$pod/rootless/containers.conf" \
      CONTAINERS_STORAGE_CONF="$pod/rootless/storage.conf" podman --log-level=error "$@"
  }
  trap 'root rm -af -t 0 >/dev/null; rootless rm -af -t 0 >/dev/null' EXIT

  cmake --build build --target image > "$scratch/image.log" 2>&1 || fail_with "$scratch/image.log"
  (cd "$second" && cmake --preset release -DCCUSERID_TESTS=OFF &&
    CONTAINERS_STORAGE_CONF=$pod/second/storage.conf TMPDIR=$pod/second/tmp \
      cmake --build build --target image) > "$scratch/image2.log" 2>&1 ||
    fail_with "$scratch/image2.log"
  local image=localhost/useridtest:$version first again
  first=$(root image inspect --format '{{.Id}} {{.Digest}}' "$image")
  again=$(CONTAINERS_STORAGE_CONF=$pod/second/storage.conf root image inspect \
    --format '{{.Id}} {{.Digest}}' "$image")
  echo "the image's ID and digest: $first"
  [ "$first" = "$again" ] || { echo "ci: a second build gave $again" >&2; exit 1; }
  local files
  files=$(find "$(root image mount "$image")" -mindepth 1 -printf '%y %P\n' | sort | xargs)
  root image unmount "$image" >/dev/null
  local doc=usr/local/share/doc/ccuserid
  test "$files" = "d usr d usr/local d usr/local/bin d usr/local/share d usr/local/share/doc \
d $doc f usr/local/bin/useridtest f $doc/LGPL-2.1 f $doc/LICENSE f $doc/NOTICE f $doc/README.md \
f $doc/useridtest.cdx.json" || { echo "ci: the image holds: $files" >&2; exit 1; }
  test "$(root image inspect --format '{{index .Labels "org.opencontainers.image.version"}}
{{index .Labels "org.opencontainers.image.licenses"}}' "$image")" = "$version
MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH GCC-exception-3.1"
  root image inspect --format '{{index .Labels "org.opencontainers.image.source"}}' "$image" | grep -q .

  step "containers: the cases, as root and rootless"
  root import -q "$pod/base.tar" localhost/ccuserid-ci-base >/dev/null
  root build -q -t localhost/ccuserid-ci-passwd -f "$pod/Containerfile" "$pod" >/dev/null
  local name
  for name in "$image" localhost/ccuserid-ci-passwd; do
    root save -q --format oci-archive -o "$pod/rootless/image.tar" "$name"
    chown nobody:nogroup "$pod/rootless/image.tar"
    rootless load -q -i "$pod/rootless/image.tar" >/dev/null
  done

  # Who runs podman | the image | the name that the reference gives there,
  # or after a colon the end of its message (so that the row means what it
  # says) | podman's options.  Every row runs under podman's default
  # seccomp profile, and checks that its filter is in place.  Added users
  # are the runtime's: it writes them into the image's /etc/passwd, or, in
  # the image without one, into a new file that only root may read, or
  # into a file of its own mounted over a read-only root.
  local confined="--read-only --cap-drop all --security-opt no-new-privileges" row
  local rows=(
    "root|passwd|root|"
    "root|passwd|app|--user app"
    "root|passwd|nobody|--user 65534"
    "root|passwd|4299|--user 4299"
    "root|passwd|1000680000|--user 1000680000:0"
    "root|passwd|root|$confined"
    "root|passwd|4299|--user 4299 $confined"
    "root|alone|:No such file or directory|"
    "root|alone|0|--user 0:0"
    "root|alone|:Permission denied|--user 4201:4201"
    "root|alone|:Permission denied|--user 1000680000:0"
    "root|alone|1000680000|--user 1000680000:0 $confined"
    "rootless|alone|nobody|--userns=keep-id"
    "rootless|passwd|nobody|--userns=keep-id"
    "rootless|passwd|4299|--userns=keep-id --user 4299 $confined"
  )
  for row in "${rows[@]}"; do
    container_case "$row"
  done
  echo "every case named its user as the reference does"
}

# One row: the program's answer must be the reference's.
container_case() { # WHO|IMAGE|NAMES|OPTIONS
  local who image names opts
  IFS='|' read -r who image names opts <<< "$1"
  local -a optv run
  read -ra optv <<< "$opts"
  run=(run --rm "${optv[@]}")
  [ "$who" = rootless ] || run+=(--cgroup-parent "/$cgroup")
  case $image in
    alone) image=localhost/useridtest:$version ;;
    passwd) image=localhost/ccuserid-ci-passwd ;;
  esac
  local out=$pod/case.out err=$pod/case.err status=0 seen
  "$who" "${run[@]}" --entrypoint /usr/local/bin/useridtest "$image" > "$out" 2> "$err" || status=$?
  seen=$("$who" "${run[@]}" -v "$pod/read:/ci-read:ro" --entrypoint /ci-read "$image" \
    /proc/self/status /proc/self/mountinfo /etc/passwd)
  local uid seccomp nnp capeff rootfs
  uid=$(awk '$1 == "Uid:" { print $3 }' <<< "$seen")
  seccomp=$(awk '$1 == "Seccomp:" { print $2 }' <<< "$seen")
  nnp=$(awk '$1 == "NoNewPrivs:" { print $2 }' <<< "$seen")
  capeff=$(awk '$1 == "CapEff:" { print $2 }' <<< "$seen")
  rootfs=$(awk '/^== \/proc\/self\/mountinfo/ { m = 1; next } /^== / { m = 0 }
    m && $5 == "/" { split($6, o, ","); print o[1] }' <<< "$seen")
  local why=
  [ "$seccomp" = 2 ] || why="seccomp mode ${seccomp:-unknown}, not the profile's filter"
  if [[ " $opts " == *" --cap-drop all "* ]]; then
    [ "$capeff" = 0000000000000000 ] || why="capabilities $capeff"
    [ "$nnp" = 1 ] || why="no new privileges not set"
    [ "$rootfs" = ro ] || why="the root is not read-only"
  fi
  # The reference: getent in the image that holds it, else /etc/passwd as
  # the container's user read it.
  local ref
  if [ "$image" = localhost/ccuserid-ci-passwd ]; then
    local entry gstatus=0
    entry=$("$who" "${run[@]}" --entrypoint /usr/bin/getent "$image" passwd "$uid") || gstatus=$?
    case $gstatus in
      0) ref=${entry%%:*} ;;
      2) ref="useridtest: user ID $uid has no entry in the user database" ;;
      *) why="getent exited with status $gstatus" ;;
    esac
  else
    local passwd opened
    passwd=$(sed -n '/^== \/etc\/passwd/,$p' <<< "$seen")
    opened=$(head -1 <<< "$passwd")
    case $opened in
      "== /etc/passwd: "*) ref="useridtest: cannot look up user ID $uid: ${opened#== /etc/passwd: }" ;;
      *)
        ref=$(tail -n +2 <<< "$passwd" | awk -F: -v uid="$uid" '$3 == uid { print $1; exit }')
        ref=${ref:-"useridtest: user ID $uid has no entry in the user database"} ;;
    esac
  fi
  local said
  said="$(cat "$out" "$err")"
  if [ -z "$why" ]; then
    case $names in
      :*) [[ $ref == *": ${names#:}" ]] || why="the reference says $ref, not $names" ;;
      *) [ "$ref" = "$names" ] || why="the reference says $ref, not $names" ;;
    esac
  fi
  if [ -z "$why" ]; then
    if [[ $ref == "useridtest: "* ]]; then
      [ "$status" = 1 ] && [ ! -s "$out" ] && [ "$said" = "$ref" ] ||
        why="said ${said:-nothing} (status $status), not $ref"
    else
      [ "$status" = 0 ] && [ ! -s "$err" ] && [ "$said" = "$ref" ] ||
        why="said ${said:-nothing} (status $status), not $ref"
    fi
  fi
  if [ -n "$why" ]; then
    echo "ci: $who, ${image#localhost/}, ${opts:-no options}: $why" >&2
    exit 1
  fi
  echo "$who, ${image#localhost/}, ${opts:-no options}: uid $uid: $said"
}

export pod cgroup version second scratch
export -f containers_inside container_case fail_with step bounded
unshare --mount --propagation private --pid --fork --mount-proc --kill-child \
  bash -c containers_inside
containers_cleanup
trap cleanup EXIT
podman_traces | sort > "$scratch/containers-after"
diff "$scratch/containers-before" "$scratch/containers-after" ||
  { echo "ci: podman left the machine changed" >&2; exit 1; }
echo "podman left nothing behind"
