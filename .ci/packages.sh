# SPDX-License-Identifier: MIT
# Stage packages: the Debian packages, built twice to the same bytes (as
# nobody with their tests, and as root with -Pnocheck), the source package,
# Built-Using and the package's SBOM, and lintian of bookworm and of
# unstable.
if [ "$1" = prepare ]; then
  bootstrap sid
  start_job root-sid minimal_root sid "$scratch/sid" lintian
  return 0
fi

step "packages: two builds, the source package, Built-Using"
test "$(dpkg-parsechangelog -S Version)" = "$version"
need_packages
(cd "$scratch/deb1" && sha256sum ./*.deb) | tee "$scratch/sums1"
(cd "$scratch/deb2" && sha256sum ./*.deb) > "$scratch/sums2"
diff "$scratch/sums1" "$scratch/sums2" || { echo "ci: the two builds differ" >&2; exit 1; }
# Only the host architecture's libc6-dev: with a second one installed, an
# unqualified query prints both versions.
glibc="glibc (= $(dpkg-query -W -f='${source:Version}' "libc6-dev:$(dpkg --print-architecture)"))"
deb=$scratch/deb1/useridtest_${version}_amd64.deb
test "$(dpkg-deb -f "$deb" Built-Using)" = "$glibc"
echo "Built-Using: $glibc"
# The package's SBOM names the same glibc, and is valid too.
dpkg-deb -x "$deb" "$scratch/deb1/contents"
sbom=$scratch/deb1/contents/usr/share/doc/useridtest/useridtest.cdx.json
validate "$sbom"
test "glibc (= $(/usr/bin/python3 .ci/sbom.py glibc "$sbom"))" = "$glibc"
test -z "$(dpkg-deb -f "$deb" Depends Pre-Depends)"

step "packages: lintian of bookworm and of unstable, on the source and binary packages"
debs=$scratch/packages
mkdir "$debs"
cp "$scratch/deb1/"*"_${version}_"* "$scratch/src/ccuserid_${version}"* "$debs/"
(cd "$debs" && lint bookworm statically-linked-binary lintian)
await_job root-sid
cp -r "$debs" "$scratch/sid/packages"
echo "unstable's $(chroot "$scratch/sid" lintian --version)"
# Unstable moves daily: a tag that its lintian adds tomorrow is shown here,
# and decides nothing.
(lint unstable shared-library-lacks-prerequisites chroot "$scratch/sid" sh -c 'cd /packages && exec "$@"' sh lintian) ||
  echo "ci: unstable's lintian says the above; it informs, as unstable moves daily"
