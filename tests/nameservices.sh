#!/bin/bash
# SPDX-License-Identifier: MIT
# The static executable against real name services, each started here from
# a configuration of our own: a user that only the service knows must be
# named exactly as getent names it, and an unknown user ID still has no
# entry.  Everything runs in private mount, network and PID namespaces: the
# daemons' sockets and state live on a tmpfs /run (and a tmpfs under
# /var/lib/sss for SSSD), the machine's own files are never written, and when
# the test ends the kernel ends whatever it started, after each daemon has
# been stopped by its PID.
#
#   nameservices.sh SERVICE USERIDTEST GETENT
#
# SERVICE is one of
#   ldap     slapd with a tree of its own, read through nslcd (files ldap)
#   sss      SSSD's LDAP provider against that slapd, on a cold cache (files sss)
#   nscd     the name-service cache daemon in front of files ldap; nslcd is
#            stopped once the cache holds the user, so only nscd can answer
#   userdbd  systemd-userdbd serving a user record that the systemd module
#            itself may not read (files systemd)
#   nscdview the name-service cache daemon under files alone, reading
#            other files than the program's, as a container given the
#            host's /run sees it: while it answers, gone with its socket
#            left behind, and with its passwd cache off
#   nscdrefuses  the same daemon, its socket refusing the user: that needs
#            two real user IDs, so root (the test is labelled so)
# Exits 77, which CTest counts as skipped, when the service is not installed
# or the namespaces cannot be made.
#
# As root, the daemons run as root and drop to their own users, and the
# program runs as the user for real.  Otherwise (root without CAP_SYS_ADMIN
# too) everything runs in a user namespace that maps whoever runs the test
# to root, the daemons as that root, and the program in a nested one that
# maps that root to the user; a daemon that cannot run so ends the test as
# skipped, with what it said.
set -euo pipefail

service=$1 useridtest=$2 getent=$3
named=4207   # known only to the service
unknown=4299 # known to nobody
# Whether this runs as root for real, able to make namespaces without a
# user namespace (root may lack CAP_SYS_ADMIN).
privileged=${NAMESERVICES_PRIVILEGED:-$([ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null &&
  echo 1 || echo 0)}

skip() {
  echo "skipped: $*"
  exit 77
}

need() {
  local what libraries
  # By its path: an ordinary user's PATH has no sbin.  Not piped into
  # grep -q: with pipefail, its early exit would fail.
  libraries=$(/sbin/ldconfig -p)
  for what in "$@"; do
    case $what in
      lib*) grep -q "^[[:space:]]*$what " <<<"$libraries" || skip "$what is not installed" ;;
      *) [ -x "$what" ] || skip "$what is not installed" ;;
    esac
  done
}

if [ "${NAMESERVICES_INSIDE:-}" != 1 ]; then
  case $service in
    ldap) need /usr/sbin/slapd /usr/sbin/slapadd /usr/sbin/nslcd libnss_ldap.so.2 ;;
    sss) need /usr/sbin/slapd /usr/sbin/slapadd /usr/sbin/sssd libnss_sss.so.2 /usr/sbin/ip ;;
    nscd) need /usr/sbin/slapd /usr/sbin/slapadd /usr/sbin/nslcd libnss_ldap.so.2 /usr/sbin/nscd ;;
    userdbd) need /lib/systemd/systemd-userdbd /lib/systemd/systemd-userwork libnss_systemd.so.2 ;;
    nscdview) need /usr/sbin/nscd ;;
    nscdrefuses)
      need /usr/sbin/nscd
      [ "$privileged" = 1 ] || skip "a socket that refuses the user needs two real user IDs: root"
      ;;
    *) echo "nameservices.sh: unknown service $service" >&2; exit 2 ;;
  esac
  [ -x "$getent" ] || skip "$getent is not installed"
  namespaces=(--mount --net --pid --fork --propagation private)
  [ "$privileged" = 1 ] || namespaces+=(--map-root-user)
  if ! why=$(unshare "${namespaces[@]}" true 2>&1); then
    skip "needs private mount, network and PID namespaces: ${why##*: }"
  fi
  NAMESERVICES_INSIDE=1 NAMESERVICES_PRIVILEGED=$privileged exec unshare "${namespaces[@]}" \
    --mount-proc bash "$0" "$@"
fi

# From here on: PID 1 of a namespace of our own.
pids=()
stop() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait
}
trap stop EXIT
# The files written here are read by other users, whatever the invoker's
# umask; mount -n writes no utab entry into the machine's /run.
umask 022

mount -n -t tmpfs -o mode=0755 test /run
work=/run/test
mkdir -m 0755 $work
cp "$useridtest" $work/useridtest # before /tmp, where the build may be, is hidden
mount -n -t tmpfs -o mode=1777 test /tmp
# Loopback only, for SSSD, which reaches slapd over TCP.
[ -x /usr/sbin/ip ] && ip link set lo up

# Waits for a daemon's socket, however long the daemon takes: only its end
# decides that it failed, never a deadline (ctest's timeout is the backstop).
ready() {
  local socket=$1
  until [ -S "$socket" ]; do
    if ! kill -0 "$started" 2>/dev/null; then
      # Without privilege, a daemon that ended before it was ready cannot
      # run in a user namespace: what it said is the reason.
      [ "$privileged" = 1 ] || skip "$(basename "$socket"): the daemon cannot run as a user" \
        "namespace's root: $(tail -n 3 "$log" | tr '\n' ' ')"
      failed "the daemon ended before $socket appeared"
    fi
    sleep 0.05
  done
}

start() { # LOG PROGRAM ARGS...
  log=$1
  shift
  "$@" >"$log" 2>&1 &
  started=$!
  pids+=("$started")
}

nsswitch() {
  printf 'passwd: %s\ngroup: files\n' "$1" >$work/nsswitch.conf
  mount -n --bind $work/nsswitch.conf /etc/nsswitch.conf
}

slapd() {
  mkdir -m 0700 $work/ldap
  cat >$work/slapd.conf <<EOF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/nis.schema
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
suffix "dc=test,dc=invalid"
directory $work/ldap
maxsize 10485760
access to * by * read
EOF
  cat >$work/tree.ldif <<EOF
dn: dc=test,dc=invalid
objectClass: dcObject
objectClass: organization
dc: test
o: test

dn: ou=people,dc=test,dc=invalid
objectClass: organizationalUnit
ou: people

dn: uid=lena,ou=people,dc=test,dc=invalid
objectClass: account
objectClass: posixAccount
uid: lena
cn: Lena
uidNumber: $named
gidNumber: $named
homeDirectory: /
loginShell: /bin/sh
EOF
  /usr/sbin/slapadd -q -f $work/slapd.conf -l $work/tree.ldif
  start $work/slapd.log /usr/sbin/slapd -d 0 -f $work/slapd.conf \
    -h "ldapi://%2Frun%2Ftest%2Fldapi ldap://127.0.0.1/"
  ready $work/ldapi
}

nslcd() {
  # Its own user where there is one; a user namespace maps no other.
  [ "$privileged" = 1 ] && printf 'uid nslcd\ngid nslcd\n' >$work/nslcd.conf
  printf 'uri ldapi://%%2Frun%%2Ftest%%2Fldapi\nbase dc=test,dc=invalid\n' >>$work/nslcd.conf
  mount -n --bind $work/nslcd.conf /etc/nslcd.conf
  mkdir -m 0755 /run/nslcd
  [ "$privileged" != 1 ] || chown nslcd:nslcd /run/nslcd
  start $work/nslcd.log /usr/sbin/nslcd -n
  ready /run/nslcd/socket
  nslcd_pid=$started
}

nscd() { # [PASSWD-CACHE [PASSWD-FILE]]: its passwd cache yes or no, and the files it reads
  cat >$work/nscd.conf <<EOF
enable-cache passwd ${1:-yes}
positive-time-to-live passwd 600
negative-time-to-live passwd 20
persistent passwd no
shared passwd yes
enable-cache group no
enable-cache hosts no
enable-cache services no
enable-cache netgroup no
EOF
  mkdir -p -m 0755 /run/nscd
  rm -f /run/nscd/socket
  if [ -n "${2:-}" ]; then
    # Its own view of /etc/passwd, in a mount namespace of its own; /run is
    # the same tmpfs, as a container's bind mount of the host's would be.
    start $work/nscd.log unshare --mount --propagation private sh -c \
      'mount -n --bind "$1" /etc/passwd && exec /usr/sbin/nscd -F -f "$2"' sh "$2" $work/nscd.conf
  else
    start $work/nscd.log /usr/sbin/nscd -F -f $work/nscd.conf
  fi
  ready /run/nscd/socket
  # nscd makes its socket before it listens and sets its mode: a connect
  # meanwhile fails, and a lookup would ask the files.
  until grep -q ' 00010000 .* /var/run/nscd/socket$' /proc/net/unix; do
    kill -0 "$started" 2>/dev/null || failed "nscd ended before it listened"
    sleep 0.05
  done
  nscd_pid=$started
}

sssd() {
  # SSSD's sockets, caches and logs are at paths built into it and its module.
  mount -n -t tmpfs -o mode=0755 test /var/lib/sss
  mkdir -p /var/lib/sss/{db,mc,pubconf,gpo_cache} /var/lib/sss/pipes/private
  chmod 0700 /var/lib/sss/pipes/private
  mount -n -t tmpfs -o mode=0750 test /var/log/sssd
  cat >$work/sssd.conf <<EOF
[sssd]
services = nss
domains = test

[domain/test]
id_provider = ldap
ldap_uri = ldap://127.0.0.1
ldap_search_base = dc=test,dc=invalid
ldap_schema = rfc2307
ldap_id_use_start_tls = false
EOF
  chmod 0600 $work/sssd.conf
  start $work/sssd.log /usr/sbin/sssd -i -c $work/sssd.conf --logger=stderr
  ready /var/lib/sss/pipes/nss
}

userdbd() {
  # A drop-in record that only root may read: the module, running as the
  # user it looks up, can only learn it from the daemon.  Mode 0, since in
  # a user namespace that user owns the directory.
  mkdir -m 0 /run/userdb
  printf '{"userName":"uma","uid":%s,"gid":%s,"homeDirectory":"/","shell":"/bin/sh"}\n' \
    $named $named >/run/userdb/uma.user
  ln -s uma.user /run/userdb/$named.user
  mkdir -p /run/systemd
  start $work/userdbd.log /lib/systemd/systemd-userdbd
  ready /run/systemd/userdb/io.systemd.Multiplexer
}

# Runs the copy as UID; prints its standard output, its standard error and
# its status, one after the other.
as_user() { # UID COMMAND...
  local uid=$1
  shift
  if [ "$privileged" = 1 ]; then
    setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
  else
    unshare --map-user="$uid" --map-group="$uid" "$@"
  fi
}

run_as() {
  local out err status=0
  out=$(as_user "$1" $work/useridtest 2>$work/err) || status=$?
  err=$(<$work/err)
  printf 'out=%s err=%s status=%s\n' "$out" "$err" "$status"
}

# What went wrong, with what the daemons said.
failed() {
  local log
  echo "$*" >&2
  for log in "$work"/*.log /var/log/sssd/*.log; do
    [ -s "$log" ] && { echo "== $log" >&2; tail -n 30 "$log" >&2; }
  done
  exit 1
}

# Both of the daemon's view and of the program's: user ID 0 and the named
# one, as getent names them and as the program does.  Each must be
# expected, and the program's getent's.
agree() { # ROOT-NAME NAMED-NAME WHAT
  local uid expected via got
  for uid in 0 $named; do
    expected=$1
    [ "$uid" = 0 ] || expected=$2
    via=$(as_user "$uid" "$getent" passwd "$uid" | cut -d: -f1) || true
    got=$(run_as "$uid")
    if [ "$via" != "$expected" ] || [ "$got" != "out=$expected err= status=0" ]; then
      failed "$3: user ID $uid: expected '$expected', getent named '$via', useridtest gave: $got"
    fi
  done
  echo "$service: $3: user IDs 0 and $named named '$1' and '$2', as getent names them"
}

check() { # NAME: the user that only the service knows
  local expected=$1 got via
  via=$("$getent" passwd $named | cut -d: -f1) || true
  got=$(run_as $named)
  if [ "$via" != "$expected" ] || [ "$got" != "out=$expected err= status=0" ]; then
    failed "user ID $named: getent named '$via', useridtest gave: $got"
  fi
  got=$(run_as $unknown)
  if [ "$got" != "out= err=useridtest: user ID $unknown has no entry in the user database status=1" ]; then
    failed "user ID $unknown: useridtest gave: $got"
  fi
  echo "$service: user ID $named named '$expected', as getent names it; $unknown has no entry"
}

case $service in
  ldap)
    slapd
    nslcd
    nsswitch "files ldap"
    check lena
    ;;
  sss)
    slapd
    sssd
    nsswitch "files sss"
    check lena
    ;;
  nscd)
    slapd
    nslcd
    nsswitch "files ldap"
    nscd
    # The cache learns the user, then the only other way to it is closed.
    run_as $named >/dev/null
    kill "$nslcd_pid"
    wait "$nslcd_pid" || true
    check lena
    ;;
  userdbd)
    userdbd
    nsswitch "files systemd"
    check uma
    ;;
  nscdview | nscdrefuses)
    # The daemon reads one passwd file, the program and getent another.
    printf 'root:x:0:0::/:/bin/sh\nhana:x:%s:%s::/:/bin/sh\n' $named $named >$work/daemons
    printf 'croot:x:0:0::/:/bin/sh\nchana:x:%s:%s::/:/bin/sh\n' $named $named >$work/passwd
    nsswitch files
    nscd yes $work/daemons
    mount -n --bind $work/passwd /etc/passwd
    agree root hana "a daemon that answers"
    if [ "$service" = nscdrefuses ]; then
      # The user may not connect: glibc asks the files.
      chmod 0700 /run/nscd/socket
      agree root chana "a socket that refuses the user"
      exit 0
    fi
    # Killed, as a crash would end it: a daemon told to stop takes its
    # socket with it.
    kill -KILL "$nscd_pid"
    { wait "$nscd_pid" || true; } 2>/dev/null
    [ -S /run/nscd/socket ] || failed "nscd took its socket with it"
    agree croot chana "the daemon gone, its socket left behind"
    nscd no $work/daemons
    agree croot chana "a daemon whose passwd cache is off"
    ;;
esac
