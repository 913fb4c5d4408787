#!/usr/bin/env bash
# Makes an OpenWrt package (.ipk) from a folder, the way OpenWrt's own
# ipkg-build makes one, so opkg installs it as any other:
#
#   scripts/ipk.sh PKG_DIR OUT_DIR      # prints the path of the package made
#
# PKG_DIR holds CONTROL/control (Package, Version, Architecture, Depends,
# Installed-Size, Description, ...) and, beside it, the files as they lie
# under / on the unit. The package, OUT_DIR/<Package>_<Version>_<Architecture>.ipk,
# is a gzip'd tar of ./debian-binary ("2.0"), ./data.tar.gz (the files) and
# ./control.tar.gz (CONTROL's files), each tar in GNU format with its names
# sorted. Installed-Size is set to the size of data.tar.gz, as ipkg-build
# sets it. Every member is owned by root with numeric ids, its modes
# normalised (rwx for the owner as given, read and search for the others)
# and its time fixed: SOURCE_DATE_EPOCH, or the time of the repository's last
# commit. So the same files make the same bytes, whoever builds them and when.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

[ $# -eq 2 ] && [ -f "$1/CONTROL/control" ] || {
  echo "usage: $0 PKG_DIR OUT_DIR  (PKG_DIR/CONTROL/control must exist)" >&2
  exit 64
}
pkg_dir="$(cd "$1" && pwd)"
mkdir -p "$2"
out_dir="$(cd "$2" && pwd)"

field() { sed -n "s/^$1:[[:space:]]*//p" "$pkg_dir/CONTROL/control" | head -n 1; }
package="$(field Package)" version="$(field Version)" arch="$(field Architecture)"
for f in Package Version Architecture; do
  [ -n "$(field "$f")" ] || { echo "ipk: CONTROL/control has no $f" >&2; exit 65; }
done
if [[ "$package" =~ [^a-z0-9.+-] ]]; then
  echo "ipk: package name '$package' has characters other than a-z 0-9 . + -" >&2
  exit 65
fi

epoch="${SOURCE_DATE_EPOCH:-$(git -C "$ROOT" log -1 --format=%ct 2>/dev/null || true)}"
[ -n "$epoch" ] || { echo "ipk: no SOURCE_DATE_EPOCH and no commit to take the time from" >&2; exit 65; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# One tar for all three archives: reproducible members, root-owned.
tar_gz() {
  local out="$1"
  shift
  tar --format=gnu --sort=name --owner=0 --group=0 --numeric-owner --mode='u+rw,go=rX' \
    --mtime="@$epoch" -cf - "$@" | gzip -n >"$out"
}

(cd "$pkg_dir" && tar_gz "$work/data.tar.gz" --exclude=./CONTROL .)
mkdir "$work/control"
cp -p "$pkg_dir"/CONTROL/* "$work/control/"
size="$(stat -c %s "$work/data.tar.gz")"
if grep -q '^Installed-Size:' "$work/control/control"; then
  sed -i "s/^Installed-Size:.*/Installed-Size: $size/" "$work/control/control"
else
  echo "Installed-Size: $size" >>"$work/control/control"
fi
(cd "$work/control" && tar_gz "$work/control.tar.gz" .)
echo "2.0" >"$work/debian-binary"

ipk="$out_dir/${package}_${version}_${arch}.ipk"
(cd "$work" && tar_gz "$ipk.new" ./debian-binary ./data.tar.gz ./control.tar.gz)
mv "$ipk.new" "$ipk"
echo "$ipk"
