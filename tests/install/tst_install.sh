#!/usr/bin/env bash
# tst_install.sh BUILD_DIR SOURCE_DIR VERSION [sanitized|plain]: `cmake --install` into a temporary DESTDIR gives the tree of
# an installed program (valid desktop entry and AppStream data, registration, manual pages, unit), the
# installed programs hold no path of the build, answer --help/--version and usage errors as such programs
# do, and an installed lintaro finds its installed server through the system registration alone.
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
version=$3
kind=${4:-plain}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

DESTDIR="$work/dest" cmake --install "$build" --prefix /usr --strip >"$work/install.log" ||
  { cat "$work/install.log" >&2; exit 1; }
root=$work/dest/usr
reg="$root/share/Quorna/classes/{C27BF2DD-A2F2-4BBC-AA25-AB479944CF90}.ini"
for f in bin/lintaro bin/quornasrv bin/mbsim \
  share/applications/org.lintaro.Lintaro.desktop share/icons/hicolor/scalable/apps/lintaro.svg \
  share/metainfo/org.lintaro.Lintaro.metainfo.xml share/man/man1/lintaro.1 share/man/man1/quornasrv.1 \
  share/man/man1/mbsim.1 lib/systemd/system/quornasrv.service lib/sysusers.d/quornasrv.conf; do
  [ -f "$root/$f" ] || fail "$f is not installed"
done
[ -f "$reg" ] || fail "the registration is not installed"
# The registration names the server where it is installed (not where DESTDIR put it) and the contract's
# version, whatever the package's version is.
[ "$(cat "$reg" 2>/dev/null)" = $'[Server]\nVersion=1.3\nLocalServer=/usr/bin/quornasrv\nPort=50502' ] ||
  fail "registration: $(cat "$reg" 2>/dev/null)"
grep -q "^ExecStart=/usr/bin/quornasrv --listen " "$root/lib/systemd/system/quornasrv.service" ||
  fail "the unit does not start the installed server"
grep -q "^Name=Поиск устройства$" "$root/share/applications/org.lintaro.Lintaro.desktop" || fail "desktop entry name"
desktop-file-validate "$root/share/applications/org.lintaro.Lintaro.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/share/metainfo/org.lintaro.Lintaro.metainfo.xml" ||
  fail "appstreamcli validate"
grep -q "<release version=\"$version\"" "$root/share/metainfo/org.lintaro.Lintaro.metainfo.xml" ||
  fail "the metainfo does not name release $version"
for page in lintaro quornasrv mbsim; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/share/man/man1/$page.1" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "man $page: $warnings"
done

[ "$kind" = plain ] || echo "sanitized build: not checked for paths of the build tree"
for p in lintaro quornasrv mbsim; do
  exe=$root/bin/$p
  if readelf -d "$exe" | grep -E 'R(UN)?PATH'; then fail "$p has a run path"; fi
  # UBSan keeps the full names of the sources it checks; such builds are for testing, never installed.
  [ "$kind" = plain ] || continue
  for path in "$build" "$src"; do
    if grep -a -q -F "$path" "$exe"; then fail "$p contains $path: $(strings "$exe" | grep -F "$path" | head -3)"; fi
  done
done

# Command lines: 0 for help and version, 2 and a hint for a bad line.
expect() {
  local want=$1
  shift
  local got=0
  "$@" >"$work/out" 2>"$work/err" || got=$?
  [ "$got" -eq "$want" ] || fail "$* exited $got, not $want: $(cat "$work/err")"
}
expect 0 "$root/bin/quornasrv" --version
[ "$(cat "$work/out")" = "quornasrv $version (Modbus server 1.3)" ] || fail "quornasrv --version: $(cat "$work/out")"
expect 0 "$root/bin/quornasrv" --help
grep -q -- "--key FILE" "$work/out" || fail "quornasrv --help does not show --key"
expect 2 "$root/bin/quornasrv" --no-such-option
grep -q "Try quornasrv --help" "$work/err" || fail "quornasrv usage error: $(cat "$work/err")"
expect 2 "$root/bin/quornasrv" --key /tmp/k
expect 0 "$root/bin/mbsim" --version
[ "$(cat "$work/out")" = "mbsim $version" ] || fail "mbsim --version: $(cat "$work/out")"
expect 0 "$root/bin/mbsim" --help
expect 2 "$root/bin/mbsim" --no-such-option
expect 2 "$root/bin/mbsim" --port COM999 1:2b

# A real install prefix, so the registration points at the server that is really there; no user
# registration, so only the system one can lead lintaro to it.
cmake --install "$build" --prefix "$work/prefix" --strip >"$work/install2.log" ||
  { cat "$work/install2.log" >&2; exit 1; }
"$src/scripts/installed-search" "$work/prefix/bin" "$work/prefix/share" || fail "installed search"

[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "install tree, validators, paths, command lines and the installed search: all good"
