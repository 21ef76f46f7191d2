#!/bin/sh
# The packages that cpack makes from a build hold exactly the files that `cmake --install`
# places, with the version in their names and the licence among them, as a distribution
# ships them: the programs stripped, the manual pages and the changelog compressed, a
# machine-readable copyright file. The DEB also names the version, a description and the
# maintainer of the build (where dpkg-deb is installed), and lintian finds no error in it
# (where lintian is installed). Lists the TGZ.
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

# The programs of an unpacked package under $1 carry no symbol table.
expect_stripped() {
  for program in "$1/bin/kitprune" "$1/bin/kitset"; do
    [ -f "$program" ] || fail "$2: no $(basename "$program")"
    if command -v file >/dev/null 2>&1; then
      kind=$(file -b "$program")
      case $kind in
        *", stripped"*) ;;
        *) fail "$2: $(basename "$program") is not stripped: $kind" ;;
      esac
    elif command -v readelf >/dev/null 2>&1; then
      ! readelf -S "$program" | grep -q '\.symtab' || fail "$2: $(basename "$program") is not stripped"
    else
      echo "neither file nor readelf found: $2's programs are not checked for symbols"
    fi
  done
}

# What a distribution asks of the documentation in the file list $1 (of the tree $2).
expect_documentation() {
  for page in kitprune.1.gz kitset.1.gz; do
    grep -qx "share/man/man1/$page" "$1" || fail "$3: no compressed manual page $page"
    gzip -t "$2/share/man/man1/$page" || fail "$3: $page is no gzip file"
  done
  ! grep -q '^share/man/.*\.1$' "$1" || fail "$3: a manual page is not compressed"
  grep -qx 'share/doc/kitprune/changelog.gz' "$1" || fail "$3: no changelog.gz"
  copyright=$2/share/doc/kitprune/copyright
  [ -f "$copyright" ] || fail "$3: no copyright file"
  [ "$(head -1 "$copyright")" = \
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "$3: the copyright file is not machine-readable"
  # Its licence is the one of LICENSE, word for word ("." for an empty line).
  awk '/^License: Expat$/ { body = ""; next } { body = body $0 "\n" } END { printf "%s", body }' \
    "$copyright" | sed 's/^ //; s/^\.$//' >"$work/copyright.licence"
  tail -n +5 "$2/share/doc/kitprune/LICENSE" | diff -u - "$work/copyright.licence" ||
    fail "$3: the copyright file's licence is not LICENSE's"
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
mkdir "$work/tgz-files"
tar -xzf "$tgz" -C "$work/tgz-files"
expect_stripped "$work/tgz-files/kitprune-$version-Linux" TGZ
expect_documentation "$work/tgz.list" "$work/tgz-files/kitprune-$version-Linux" TGZ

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
  dpkg-deb -x "$deb" "$work/deb-files"
  expect_stripped "$work/deb-files/usr" DEB
  expect_documentation "$work/deb.list" "$work/deb-files/usr" DEB
  # The maintainer that the build was configured with, and never one on this machine alone.
  maintainer=$(sed -n 's/^KITPRUNE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
  [ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] ||
    fail "the DEB's maintainer is not $maintainer: $(dpkg-deb -f "$deb" Maintainer)"
  case $maintainer in
    *@localhost* | *"<>"* | "") fail "no maintainer whom mail reaches: $maintainer" ;;
  esac
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Package Version Maintainer Depends | tr '\n' ' ')"
  if command -v lintian >/dev/null 2>&1; then
    # Errors fail the test; warnings and information are shown.
    status=0
    lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || status=$?
    grep -v 'running with root privileges' "$work/lintian.log" || true
    [ "$status" -eq 0 ] || fail "lintian finds errors in the DEB (status $status)"
    echo "lintian: no error in $(basename "$deb")"
  else
    echo "lintian not found: the DEB is not checked by it"
  fi
else
  echo "dpkg-deb not found: the DEB is not made"
fi
