# SPDX-License-Identifier: MIT
# Stage unprivileged: the README's test command and the package build as a
# user without privileges, as contributors and the build daemons run them,
# and the tests as root without CAP_SYS_ADMIN.  Only the tests labelled root
# (two real user IDs) may skip; the rest run in user namespaces.
[ "$1" = run ] || return 0
need_build

step "unprivileged: the README's test command, and the packages built, as nobody"
copy_sources "$scratch/nobody/suite"
chown -R nobody:nogroup "$scratch/nobody"
(cd "$scratch/nobody/suite" && as_nobody "$scratch/nobody" cmake --workflow --preset release) \
  > "$scratch/nobody-suite.log" 2>&1 || fail_with "$scratch/nobody-suite.log"
results "the README's test command as nobody" "$scratch/nobody/suite/build/junit.xml" \
  "$scratch/nobody/suite/build"
# The packages' first build is nobody's, with its tests.
need_packages
results "the packages built as nobody" "$scratch/deb1.log" "$scratch/deb1/source1/obj-x86_64-linux-gnu"

step "unprivileged: tested as root without CAP_SYS_ADMIN"
# Two real user IDs need a mount namespace of the initial user namespace.
rerun_for_results build "$scratch/nosysadmin.xml" setpriv --bounding-set=-sys_admin
results "root without CAP_SYS_ADMIN" "$scratch/nosysadmin.xml" build
grep -q 'status="notrun"' "$scratch/nosysadmin.xml" ||
  { echo "ci: without CAP_SYS_ADMIN, no test skipped" >&2; exit 1; }
