#!/usr/bin/env bash
# The unit's packages as the unit stage made them (TREE/unit/ipk): their
# control fields, their files (stripped), every library they need either
# theirs or one their Depends name, and a rebuild that gives the same bytes.
#   tests/unit/packages_test.sh PROJECT_ROOT TREE
set -uo pipefail
ROOT="$(cd "${1:?usage: packages_test.sh PROJECT_ROOT TREE}" && pwd)"
TREE="$(cd "${2:?usage: packages_test.sh PROJECT_ROOT TREE}" && pwd)"
source "$ROOT/scripts/deps.sh"
source "$ROOT/scripts/target_lib.sh"
source "$ROOT/scripts/unit_lib.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$TREE/CMakeCache.txt")"
# name|Depends|files (folders left out)
expected=(
  "zavrocontroller|libc, libgcc1, libstdcpp6|./usr/lib/zavrocontroller/zavrocontroller.so"
  "zavrocontroller-tools|libc, libgcc1, libstdcpp6, libatomic1, jsoncpp, libsqlite3, zavrocontroller|./usr/bin/zavroctl ./usr/bin/zavrosim ./usr/lib/libzavrohost.so ./usr/share/man/man1/zavroctl.1 ./usr/share/man/man1/zavrosim.1"
)
# The library each OpenWrt package brings (from the unit's run-time table).
declare -A provider=([zavrocontroller.so]=zavrocontroller [libzavrohost.so]=zavrocontroller-tools)
for entry in "${UNIT_RUNTIME[@]}"; do provider[$(basename "${entry%%|*}")]="${entry##*|}"; done
provider[libc.so]=libc

for row in "${expected[@]}"; do
  IFS='|' read -r name depends files <<<"$row"
  ipk="$TREE/unit/ipk/${name}_${version}_mipsel_24kc.ipk"
  [ -f "$ipk" ] || { fail "no $ipk (./scripts/test.sh unit makes it)"; continue; }
  x="$work/$name" && mkdir -p "$x/control" "$x/data"
  tar -xzf "$ipk" -C "$x" && tar -xzf "$x/control.tar.gz" -C "$x/control" &&
    tar -xzf "$x/data.tar.gz" -C "$x/data" || { fail "$name: does not unpack"; continue; }
  members="$(tar -tzf "$ipk" | tr '\n' ' ')"
  [ "$members" = "./debian-binary ./data.tar.gz ./control.tar.gz " ] || fail "$name: members $members"
  for pair in "Package=$name" "Version=$version" "Architecture=mipsel_24kc" "Depends=$depends" \
    "Installed-Size=$(stat -c %s "$x/data.tar.gz")"; do
    got="$(sed -n "s/^${pair%%=*}: //p" "$x/control/control")"
    [ "$got" = "${pair#*=}" ] || fail "$name: ${pair%%=*} '$got', want '${pair#*=}'"
  done
  grep -q '^Description: .\{20,\}' "$x/control/control" || fail "$name: no description"
  got="$(tar -tzf "$x/data.tar.gz" | grep -v '/$' | LC_ALL=C sort | tr '\n' ' ')"
  [ "$got" = "$files " ] || fail "$name: files '$got', want '$files '"
  for f in $files; do
    [[ $f == */man/* ]] && continue # a manual page: text, nothing to strip or link
    mipsel-linux-gnu-readelf -S "$x/data/$f" | grep -q '\.symtab' && fail "$name: $f is not stripped"
    for needed in $(mipsel-linux-gnu-readelf -d "$x/data/$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      pkg="${provider[$needed]:-}"
      [ -n "$pkg" ] || { fail "$name: $f needs $needed, which no OpenWrt package here brings"; continue; }
      [ "$pkg" = "$name" ] || [[ ", $depends, " == *", $pkg, "* ]] ||
        fail "$name: $f needs $needed (package $pkg), not in Depends"
    done
  done
  echo "$(basename "$ipk"): $(stat -c %s "$ipk") bytes, Installed-Size $(stat -c %s "$x/data.tar.gz")"
done

# Made again from the same tree: the same bytes.
make_unit_packages "$TREE" "$work/again" 2>/dev/null
for ipk in "$TREE"/unit/ipk/*.ipk; do
  cmp -s "$ipk" "$work/again/$(basename "$ipk")" || fail "$(basename "$ipk") differs when made again"
done
[ $failures -eq 0 ] && echo "packages: all checks passed"
exit $((failures > 0))
