#!/usr/bin/env bash
# scripts/ipk.sh makes packages as OpenWrt's ipkg-build does, and the same
# files make the same bytes whoever builds them and when.
#   tests/unit/ipk_test.sh PROJECT_ROOT
set -uo pipefail
SRC="$(cd "${1:?usage: ipk_test.sh PROJECT_ROOT}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
export SOURCE_DATE_EPOCH=1700000000 TZ=UTC

# A package folder as a build leaves it: files of several modes, times and
# (where the build runs as root) owners.
make_pkg() {
  local dir="$1" mask="$2"
  (
    umask "$mask"
    mkdir -p "$dir/CONTROL" "$dir/usr/bin" "$dir/usr/lib/demo"
    printf 'Package: demo-pkg\nVersion: 1.2-3\nDepends: libc, libstdcpp6\nSource: demo\nSection: utils\nArchitecture: mipsel_24kc\nInstalled-Size: 0\nDescription: a demonstration\n' >"$dir/CONTROL/control"
    printf '#!/bin/sh\necho hi\n' >"$dir/usr/bin/demo"
    chmod +x "$dir/usr/bin/demo"
    head -c 5000 /dev/zero >"$dir/usr/lib/demo/data.bin"
  )
  touch -d "@$3" "$dir/usr/bin/demo" "$dir/usr/lib/demo/data.bin" "$dir/CONTROL/control"
}

make_pkg "$work/a" 022 1600000000
make_pkg "$work/b" 077 1650000000
[ "$(id -u)" -eq 0 ] && chown -R 1234:1234 "$work/b"
first="$("$SRC/scripts/ipk.sh" "$work/a" "$work/out-a" 2>"$work/err")" || fail "ipk.sh: $(cat "$work/err")"
second="$("$SRC/scripts/ipk.sh" "$work/b" "$work/out-b" 2>"$work/err")" || fail "ipk.sh: $(cat "$work/err")"
[ "$first" = "$work/out-a/demo-pkg_1.2-3_mipsel_24kc.ipk" ] || fail "printed '$first', not the package's path"
cmp -s "$first" "$second" || fail "other modes, times and owners gave other bytes"

# The outer archive: three members in ipkg-build's order, root's, at the time.
gzip -t "$first" || fail "not gzip"
members="$(tar -tzf "$first" | tr '\n' ' ')"
[ "$members" = "./debian-binary ./data.tar.gz ./control.tar.gz " ] || fail "members: $members"
tar -tvzf "$first" --numeric-owner | awk '$2 != "0/0" { bad = 1 } END { exit bad }' ||
  fail "outer members not owned by 0/0"
mkdir "$work/x" && tar -xzf "$first" -C "$work/x"
[ "$(cat "$work/x/debian-binary")" = "2.0" ] || fail "debian-binary is not 2.0"

# The control part: the fields as given, Installed-Size the data's size.
mkdir "$work/x/control" && tar -xzf "$work/x/control.tar.gz" -C "$work/x/control"
control="$work/x/control/control"
want_size="$(stat -c %s "$work/x/data.tar.gz")"
for pair in "Package=demo-pkg" "Version=1.2-3" "Architecture=mipsel_24kc" \
  "Depends=libc, libstdcpp6" "Installed-Size=$want_size" "Description=a demonstration"; do
  got="$(sed -n "s/^${pair%%=*}: //p" "$control")"
  [ "$got" = "${pair#*=}" ] || fail "${pair%%=*}: '$got', want '${pair#*=}'"
done
grep -q '^Installed-Size: 0$' "$work/a/CONTROL/control" || fail "the package folder's control was changed"

# The data part: every file, no CONTROL, root-owned, modes normalised, the time fixed.
listing="$(tar -tvzf "$work/x/data.tar.gz" --numeric-owner)"
files="$(tar -tzf "$work/x/data.tar.gz" | tr '\n' ' ')"
[ "$files" = "./ ./usr/ ./usr/bin/ ./usr/bin/demo ./usr/lib/ ./usr/lib/demo/ ./usr/lib/demo/data.bin " ] ||
  fail "data files: $files"
echo "$listing" | awk '$2 != "0/0" { bad = 1 } END { exit bad }' || fail "data not owned by 0/0: $listing"
echo "$listing" | grep -q '^-rwxr-xr-x .* ./usr/bin/demo$' || fail "program mode: $listing"
echo "$listing" | grep -q '^-rw-r--r-- .* ./usr/lib/demo/data.bin$' || fail "data mode: $listing"
echo "$listing" | grep -q '^drwxr-xr-x .* ./usr/lib/demo/$' || fail "folder mode: $listing"
echo "$listing" | grep -v -q '2023-11-14' && fail "a member's time is not SOURCE_DATE_EPOCH: $listing"

# Refusals: no control file, a name opkg would not take.
"$SRC/scripts/ipk.sh" "$work/nothing" "$work/out" >/dev/null 2>&1
[ $? -eq 64 ] || fail "a folder without CONTROL/control is not a usage error"
sed -i 's/^Package: .*/Package: Demo_Pkg/' "$work/a/CONTROL/control"
"$SRC/scripts/ipk.sh" "$work/a" "$work/out" >/dev/null 2>&1
[ $? -eq 65 ] || fail "an upper-case package name was taken"

[ $failures -eq 0 ] && echo "ipk: all checks passed"
exit $((failures > 0))
