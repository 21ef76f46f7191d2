#!/bin/sh
# The packages that cpack makes from a build hold exactly the files that `cmake --install`
# places, with the version in their names and the licence among them; the DEB also names
# the version and a description (where dpkg-deb is installed). Lists the TGZ.
# Usage: package_contents.sh BUILD_DIRECTORY VERSION
set -eu
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

fail() {
  echo "package_contents: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$work/installed" >/dev/null
(cd "$work/installed" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) >"$work/installed.list"
grep -qx 'share/doc/kitprune/LICENSE' "$work/installed.list" || fail "no licence installed"

cpack --config "$build/CPackConfig.cmake" -G TGZ -B "$work/tgz" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack -G TGZ failed"; }
tgz=$work/tgz/kitprune-$version-Linux.tar.gz
[ -f "$tgz" ] || fail "no $(basename "$tgz"): $(ls "$work/tgz")"
echo "$(basename "$tgz"):"
tar -tzvf "$tgz"
# Paths below the package's top directory, kitprune-VERSION-Linux/.
tar -tzf "$tgz" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort >"$work/tgz.list"
diff -u "$work/installed.list" "$work/tgz.list" || fail "the TGZ differs from the install"

if command -v dpkg-deb >/dev/null 2>&1; then
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
  deb=$(ls "$work"/deb/*.deb)
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sed 's|^\./usr/||' | LC_ALL=C sort \
    >"$work/deb.list"
  diff -u "$work/installed.list" "$work/deb.list" || fail "the DEB differs from the install"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the DEB's version is not $version"
  [ "$(dpkg-deb -f "$deb" Package)" = kitprune ] || fail "the DEB's package is not kitprune"
  dpkg-deb -f "$deb" Description | grep -q 'removes named applications' ||
    fail "the DEB has no description"
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Package Version Depends | tr '\n' ' ')"
else
  echo "dpkg-deb not found: the DEB is not made"
fi
