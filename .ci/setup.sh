# SPDX-License-Identifier: MIT
# Stage setup: what a fresh Debian 12 machine lacks, installed without
# starting, enabling or configuring any service on it: a reboot starts
# nothing that setup installed.  debootstrap comes first, by itself, so that
# the other stages' bootstraps go on beside the rest.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
# What a boot starts: systemd's unit links (the targets' wants, sockets,
# timers, aliases, masks), the system's and the users', and SysV's start
# links, which systemd's generator turns into units too.  A stop link, all
# that a disabled init script has, starts nothing.
enablement() {
  find /etc/systemd/system /etc/systemd/user /etc/rc?.d -xdev -type l -printf '%p -> %l\n' \
    2>/dev/null | grep -v '^/etc/rc.\.d/K' | sort || true
}
if [ "$1" = prepare ]; then
  if ! installed debootstrap; then
    step "setup: debootstrap"
    apt-get update
    updated=1
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap
  fi
  return 0
fi

# make: the build program, which a minimal machine lacks.  libnss-systemd
# and libnss-wrapper: the tests of users that only a module or a preloaded
# wrapper knows, and of the configured order.  qemu-user: the tests of a run
# where vfork is carried out as fork.  python3-jsonschema: the SBOM's check
# against the CycloneDX schema; systemd-analyze reads the package note
# through libdw, which it loads.  clang and its runtime: the fuzz targets.
# podman with runc (crun refuses hybrid cgroups) and uidmap's newuidmap
# for rootless podman: the containers stage and the image.
packages=(cmake g++ make libgtest-dev clang-tidy clang-format cppcheck pkgconf man-db groff-base
          clang libclang-rt-14-dev
          libnss-systemd libnss-wrapper build-essential debhelper lintian git debootstrap
          autopkgtest qemu-user python3-jsonschema systemd libdw1 podman runc uidmap)
# The real name services that the tests start in namespaces of their own.
services=(slapd nslcd libnss-ldapd sssd-ldap libnss-sss nscd systemd-userdbd iproute2)
# What no preset keeps from being enabled, disabled again: Debian has no
# preset for SysV init scripts, and update-rc.d's defaults gives each new
# one its start links; its disable makes them stop links, which a later
# upgrade's defaults keeps (a removal, it would undo).  systemd's own first
# install enables a few of its units outright, by systemctl enable, on a
# machine that had no systemd: those that no link named before are
# disabled, offline.
disable_new() {
  local script unit
  for script in $(ls /etc/init.d 2>/dev/null | comm -13 "$scratch/init-before" -); do
    if ls /etc/rc?.d/S[0-9][0-9]"$script" > /dev/null 2>&1; then
      update-rc.d "$script" disable > /dev/null
    fi
  done
  for unit in $(enablement | comm -13 "$scratch/enabled-before" - |
    awk '$1 ~ /^\/etc\/systemd\// { sub(/.*\//, "", $1); print $1 }' | sort -u); do
    grep -q "/$unit -> " "$scratch/enabled-before" ||
      systemctl --root=/ --quiet disable "$unit" || true
  done
}
enablement > "$scratch/enabled-before"
ls /etc/init.d > "$scratch/init-before" 2>/dev/null || true
missing=()
for p in "${packages[@]}" "${services[@]}"; do
  installed "$p" || missing+=("$p")
done
# npm fetches the CycloneDX schemas; the machine may have its own.
command -v npm >/dev/null || missing+=(npm)
step "setup: ${missing[*]:-nothing to install}"
if ((${#missing[@]})); then
  [ -n "${updated:-}" ] || apt-get update
  # The services are installed, never started or configured for the
  # machine: no daemon starts (policy-rc.d), slapd makes no database and
  # libnss-ldapd adds no source.  libnss-sss appends its source to
  # nsswitch.conf with nothing to preseed, so the machine's own file is put
  # back and compared.
  debconf-set-selections <<'SELECTIONS'
slapd slapd/no_configuration boolean true
libnss-ldapd libnss-ldapd/nsswitch multiselect
SELECTIONS
  own_policy=''
  own_presets=()
  # However the install ends, the machine gets its own files back, every
  # service that it brought stays disabled, and the scratch directory goes.
  restore() {
    [ -z "$own_policy" ] || rm -f /usr/sbin/policy-rc.d
    local made
    for made in "${own_presets[@]}"; do
      if [ -d "$made" ]; then rmdir "$made" 2>/dev/null || true; else rm -f "$made"; fi
    done
    [ ! -e /etc/nsswitch.conf.ci ] || mv /etc/nsswitch.conf.ci /etc/nsswitch.conf
    disable_new
  }
  trap 'restore; cleanup' EXIT
  cp -p /etc/nsswitch.conf /etc/nsswitch.conf.ci
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    own_policy=1
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
  fi
  # policy-rc.d only keeps invoke-rc.d from starting a service; the
  # maintainer scripts still enable it.  deb-systemd-helper enables a new
  # unit through systemctl preset, so a preset of the lowest name that
  # disables every unit keeps them all as they are.  It records them as
  # set up, so a later upgrade leaves them disabled.
  for kind in system user; do
    preset=/etc/systemd/$kind-preset/00-ccuserid-ci.preset
    [ ! -e "$preset" ] || { echo "ci: $preset is the machine's own" >&2; exit 1; }
    # The directory too, where the machine has none.
    [ -d "${preset%/*}" ] || { mkdir -p "${preset%/*}" && own_presets+=("${preset%/*}"); }
    own_presets=("$preset" "${own_presets[@]}")
    echo 'disable *' > "$preset"
  done
  # No fsync for each file unpacked: a machine that fails midway is set up anew.
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o Dpkg::Options::=--force-unsafe-io "${missing[@]}"
  if ! cmp -s /etc/nsswitch.conf.ci /etc/nsswitch.conf; then
    echo "ci: a maintainer script changed nsswitch.conf; putting the machine's own back:"
    diff /etc/nsswitch.conf.ci /etc/nsswitch.conf || true
  fi
  restore
  trap cleanup EXIT
fi
enablement > "$scratch/enabled-after"
diff "$scratch/enabled-before" "$scratch/enabled-after" ||
  { echo "ci: setup left a service enabled on the machine" >&2; exit 1; }
echo "setup enabled no service: systemd's unit links and the rc start links are as they were"
if daemons; then
  echo "ci: a name-service daemon is running on the machine" >&2
  exit 1
fi
