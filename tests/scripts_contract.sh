#!/usr/bin/env bash
# The scripts' contract: a script or function whose standard output another
# captures as a value prints that value alone. Package installs, downloads and
# builds talk on standard error. Here apt and dpkg are stand-ins that talk as
# loudly as the real ones on standard output, and nothing is installed or built.
#   tests/scripts_contract.sh PROJECT_ROOT
set -uo pipefail
SRC="$(cd "${1:?usage: scripts_contract.sh PROJECT_ROOT}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A copy of the scripts, so the stand-ins below cannot reach the real tree.
mkdir -p "$work/root/scripts" "$work/bin" "$work/cache"
cp "$SRC"/scripts/*.sh "$work/root/scripts/"

# apt and dpkg as a machine missing every package would answer.
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "$*" >>"$ZAVRO_TOOLCHAIN_CACHE/apt-get.calls"
echo "Get:1 http://archive.example/debian bookworm InRelease [151 kB]"
echo "Reading package lists..."
echo "Setting up $* ..."
EOF
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
# Nothing is installed, and every package's version is the same.
case "$*" in
  *'${Status}'*) exit 1 ;;
  *'${Version}'*) echo "12.2.0-14+deb12u1" ;;
  *) echo "dpkg-query: no packages found" ;;
esac
EOF
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
# Should a script take the cold path after all, it fails at once instead of
# building a compiler.
for tool in tar make patch; do
  printf '#!/bin/sh\necho "contract test: no %s here" >&2; exit 99\n' "$tool" >"$work/bin/$tool"
done
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH" ZAVRO_TOOLCHAIN_CACHE="$work/cache"

# ensure_packages, sourced and called as every script calls it.
out="$(cd "$work/root" && bash -c 'source scripts/deps.sh && ensure_packages g++ cmake' 2>/dev/null)"
[ -z "$out" ] || fail "ensure_packages printed on standard output: $(head -c 200 <<<"$out")"

# Source packages through the project's own apt configuration: the machine's
# source lists are never the ones apt reads or writes.
: >"$work/cache/apt-get.calls"
out="$(cd "$work/root" && bash -c 'source scripts/deps.sh && fetch_debian_source musl "$0"' "$work/src" 2>/dev/null)"
[ -z "$out" ] || fail "fetch_debian_source printed on standard output: $(head -c 200 <<<"$out")"
grep -q "^-o Dir::Etc::SourceList=$work/cache/apt-src/sources.list -o Dir::Etc::SourceParts=$work/cache/apt-src/sources.list.d .* source -q musl\$" \
  "$work/cache/apt-get.calls" || fail "apt-get source did not use the private configuration: $(cat "$work/cache/apt-get.calls")"
if grep -v -- "-o Dir::Etc::SourceParts=$work/cache/apt-src/" "$work/cache/apt-get.calls" | grep -q .; then
  fail "apt-get ran without the private configuration: $(cat "$work/cache/apt-get.calls")"
fi

# The toolchain script's warm path on a machine whose build packages are
# missing: a finished toolchain of the script's own key is in the cache.
toolchain="$work/root/scripts/openwrt_toolchain.sh"
prefix="$("$toolchain" --where 2>/dev/null)"
[ $? -eq 1 ] || fail "--where did not report an unfinished toolchain"
if [ "$(printf '%s\n' "$prefix" | wc -l)" -ne 1 ] || [[ $prefix != "$work/cache/toolchain-"* ]]; then
  # Without the folder the rest cannot be checked (nor a folder made safely).
  fail "--where printed more than the folder: $(head -c 300 <<<"$prefix")"
  exit 1
fi
mkdir -p "$prefix"
touch "$prefix/.complete"

out="$("$toolchain" 2>/dev/null)"
status=$?
[ $status -eq 0 ] || fail "warm toolchain script exited $status"
lines="$(printf '%s\n' "$out" | wc -l)"
if [ "$lines" -ne 1 ] || [ ! -d "$out" ]; then
  fail "toolchain script's standard output is not one existing folder ($lines lines): $(head -c 300 <<<"$out")"
fi
[ "$out" = "$prefix" ] || fail "toolchain script answered '$out', expected '$prefix'"

# The form the build scripts use: the folder in a file, nothing on stdout.
out="$("$toolchain" --path-file "$work/path" 2>/dev/null)"
[ -z "$out" ] || fail "toolchain script with --path-file printed on standard output: $(head -c 200 <<<"$out")"
[ "$(cat "$work/path" 2>/dev/null)" = "$prefix" ] || fail "--path-file holds '$(cat "$work/path" 2>/dev/null)'"

# Anything else on the command line is refused before any work.
"$toolchain" --bogus >/dev/null 2>&1
[ $? -eq 64 ] || fail "toolchain script accepted an unknown argument"

[ $failures -eq 0 ] && echo "scripts' contract holds"
exit $((failures > 0))
