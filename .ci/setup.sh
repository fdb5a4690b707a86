# SPDX-License-Identifier: MIT
# Stage setup: what a fresh Debian 12 machine lacks, installed without
# starting or configuring any service on it.  debootstrap comes first, by
# itself, so that the other stages' bootstraps go on beside the rest.
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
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
  own_policy=
  # However the install ends, the machine gets its own files back, and the
  # scratch directory goes.
  restore() {
    [ -z "$own_policy" ] || rm -f /usr/sbin/policy-rc.d
    [ ! -e /etc/nsswitch.conf.ci ] || mv /etc/nsswitch.conf.ci /etc/nsswitch.conf
  }
  trap 'restore; cleanup' EXIT
  cp -p /etc/nsswitch.conf /etc/nsswitch.conf.ci
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    own_policy=1
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
  fi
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
if daemons; then
  echo "ci: a name-service daemon is running on the machine" >&2
  exit 1
fi
