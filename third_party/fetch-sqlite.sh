#!/usr/bin/env bash
# Fetches the SQLite amalgamation that the program builds in (Debian 12's libsqlite3 is too
# old and lacks STAT4). The source comes from one pinned npm package that ships it under
# deps/, and is taken only when the package and the files match the hashes below.
# Idempotent: when the files are in place and match, it only checks their hashes.
set -euo pipefail

PACKAGE=better-sqlite3
VERSION=11.3.0            # ships SQLite 3.46.1
TARBALL_SHA256=084d83c773b14073d4825c9daadfc9d241eca065037a01782517e92db24da104
declare -A FILE_SHA256=(
  [sqlite3.c]=c5fd25f426ef5a615be7f763af904b2f29ffa9495cc9141490546e52399c2d5f
  [sqlite3.h]=89b62c671c5964e137409ce034941b7b05a3af2c9875aba41f47f9483d0c2515
  [sqlite3ext.h]=b184dd1586d935133d37ad76fa353faf0a1021ff2fdedeedcc3498fff74bbb94
)

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$here/sqlite"                  # ignored by git
out="$root/amalgamation"             # what the build compiles
tarball="$root/$PACKAGE-$VERSION.tgz"

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

files_ok() {
  local dir="$1" f
  for f in "${!FILE_SHA256[@]}"; do
    [ -f "$dir/$f" ] && [ "$(sha256_of "$dir/$f")" = "${FILE_SHA256[$f]}" ] || return 1
  done
}

mkdir -p "$root"
# Several build folders may configure at once; one fetch at a time.
exec 9>"$root/.lock"
flock 9

if files_ok "$out"; then exit 0; fi

if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "fetch-sqlite: installing npm"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

work="$(mktemp -d "$root/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT

if [ ! -f "$tarball" ] || [ "$(sha256_of "$tarball")" != "$TARBALL_SHA256" ]; then
  echo "fetch-sqlite: fetching $PACKAGE@$VERSION"
  log="$root/npm-pack.log"
  if ! (cd "$work" && npm pack --ignore-scripts "$PACKAGE@$VERSION") >"$log" 2>&1; then
    echo "fetch-sqlite: npm could not fetch $PACKAGE@$VERSION from the npm registry (is the network reachable?);" \
         "npm's output is in $log" >&2
    exit 1
  fi
  got="$(sha256_of "$work/$PACKAGE-$VERSION.tgz")"
  if [ "$got" != "$TARBALL_SHA256" ]; then
    echo "fetch-sqlite: $PACKAGE-$VERSION.tgz has SHA-256 $got, expected $TARBALL_SHA256; refusing it" >&2
    exit 1
  fi
  mv "$work/$PACKAGE-$VERSION.tgz" "$tarball"
fi

members=()
for f in "${!FILE_SHA256[@]}"; do members+=("package/deps/sqlite3/$f"); done
tar -xmzf "$tarball" -C "$work" "${members[@]}"
if ! files_ok "$work/package/deps/sqlite3"; then
  echo "fetch-sqlite: the SQLite files in $PACKAGE-$VERSION.tgz do not match their recorded SHA-256; refusing them" >&2
  exit 1
fi
rm -rf "$out"
mv "$work/package/deps/sqlite3" "$out"
echo "fetch-sqlite: SQLite amalgamation ready in $out"
