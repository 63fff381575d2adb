#!/usr/bin/env bash
# An installed package updates itself. Builds test packages N and N+1 of the program (the test
# page below as interface, a signing key made here, the test overrides compiled in), installs N
# and runs it in its own X server and session bus: N finds N+1 on a local HTTPS site, checks its
# signature, installs it through a stand-in for pkexec and exits; the restart script starts the
# installed N+1 once N has let go of the instance lock; N+1 finds itself up to date and quits.
# The package is purged at the end. Root only; skipped (77) where lunso is installed already.
# The release build folder, the signing key and the packages stay in the work folder for the next
# run, which builds only what changed, and nothing when nothing did. LUNSO_JOBS: the build's job
# count (`make test` passes its own; else the number of processors).
#   update_e2e.sh <source folder> <work folder>
set -euo pipefail

src=$(realpath "$1")
work=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installs a Debian package, which needs root"
  exit 77
fi
if dpkg-query -W -f='${Status}' lunso 2>/dev/null | grep -q 'ok installed'; then
  echo "skipped: a lunso package is installed on this machine and is left alone"
  exit 77
fi

jobs=${LUNSO_JOBS:-$(nproc)}
mkdir -p "$work"
work=$(realpath "$work")
build="$work/build"
cache="$work/packages"
find "$work" -mindepth 1 -maxdepth 1 ! -name build ! -name packages -exec rm -rf {} +
mkdir -p "$work"/{site,home,runtime,tmp} "$build" "$cache"
chmod 700 "$work/runtime"
# What the tools below leave in their temporary folder (lintian's files among them) stays in the
# work folder, which the next run empties, and not in the machine's shared one.
export TMPDIR="$work/tmp"
log() { printf '[%s] %s\n' "$(date +%T)" "$*"; }

# Ends what this test started and nothing else: the site by its pid, and every process of the
# session that run_installed.sh leads (the installed versions and the restart script between them).
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  if [ -s "$work/session" ]; then
    pids=$(ps -o pid= -s "$(cat "$work/session")" || true)
    [ -z "$pids" ] || kill $pids 2>/dev/null || true
  fi
  dpkg --purge lunso >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

old=$(sed -n 's/^project(lunso VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' "$src/CMakeLists.txt")
new=${old%.*}.$((${old##*.} + 1))
deb_old="lunso_${old}_amd64.deb"
deb_new="lunso_${new}_amd64.deb"

# The signing key is built into the packages, so it lasts as long as they do; the site's
# certificate exists only for this run.
if [ ! -s "$cache/test.key" ] || [ ! -s "$cache/test.pub" ]; then
  rm -f "$cache"/*
  minisign -G -W -p "$cache/test.pub" -s "$cache/test.key" </dev/null >/dev/null
fi
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1

# One build folder for both versions: the second configuration changes only the version, so only
# the settings file is compiled again. It ends configured for N+1.
configure_and_build() {
  cmake --preset package -S "$src" -B "$build" -DLUNSO_TEST_HOOKS=ON -DLUNSO_TEST_VERSION="$1" \
    -DLUNSO_DIST="$src/tests/deb/page" -DLUNSO_UPDATER_PUBKEY="$(base64 -w0 "$cache/test.pub")" >/dev/null
  nice cmake --build "$build" -j "$jobs" --target lunso >"$work/build-$1.log" 2>&1 || {
    tail -50 "$work/build-$1.log"
    exit 1
  }
}
package() {
  (cd "$build" && cpack >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    exit 1
  }
  mv "$build/$1" "$cache/$1"
}
# Whether a file of the source tree (as git sees it: tracked, or new and not ignored) changed or
# went since the packages began to build; yes when that cannot be told.
sources_changed() {
  local newer
  newer=$(cd "$src" && git ls-files -z -co --exclude-standard |
    xargs -0r sh -c 'find "$@" -maxdepth 0 -newer "$0" -print' "$work/started" 2>&1) || return 0
  [ -n "$newer" ]
}
# The last run's packages serve again when N+1 has nothing to build, and nothing in the source
# tree changed while that run built them ("complete").
reuse=false
if [ -f "$cache/complete" ] && [ -f "$cache/$deb_old" ] && [ -f "$cache/$deb_new" ]; then
  configure_and_build "$new"
  grep -q '^ninja: no work to do' "$work/build-$new.log" && reuse=true
fi
if $reuse; then
  log "nothing changed: the packages of the last run serve again"
else
  rm -f "$cache/complete" "$cache"/*.deb "$cache"/*.lintian-passed
  touch "$work/started"
  log "building $old"
  configure_and_build "$old"
  package "$deb_old"
  log "building $new"
  configure_and_build "$new"
  package "$deb_new"
  sources_changed || touch "$cache/complete"
fi

# The site offers N+1, signed.
cp "$cache/$deb_new" "$work/site/"
# Each package is checked once: a package that passed and is used again needs no second look.
lintian_jobs=()
for deb in "$cache/$deb_old" "$cache/$deb_new"; do
  [ -f "$deb.lintian-passed" ] && continue
  (lintian --fail-on error,warning "$deb" >"$work/$(basename "$deb").lintian" 2>&1 && touch "$deb.lintian-passed") &
  lintian_jobs+=($!)
done
minisign -S -s "$cache/test.key" -m "$work/site/$deb_new" -x "$work/$deb_new.minisig" </dev/null >/dev/null
python3 "$src/tests/deb/update_site.py" "$work/site" "$work/cert.pem" "$work/key.pem" "$work/port" \
  "$work/requests" 2>"$work/site.log" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
mkdir -p "$work/site/updates/linux"
cat >"$work/site/updates/linux/latest.json" <<JSON
{"version": "$new", "notes": "The update test's release.", "pub_date": "2026-01-01T00:00:00Z",
 "url": "https://127.0.0.1:$port/$deb_new", "signature": "$(base64 -w0 "$work/$deb_new.minisig")"}
JSON

# Root needs no password: the stand-in records the command and runs it, without the packages
# that the test package merely recommends.
echo 'APT::Install-Recommends "false";' >"$work/apt.conf"
cat >"$work/pkexec" <<SH
#!/bin/sh
printf '%s\n' "\$@" >"$work/pkexec-args"
APT_CONFIG="$work/apt.conf" exec "\$@"
SH
chmod 755 "$work/pkexec"

log "installing $deb_old"
dpkg -i "$cache/$deb_old" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  exit 1
}

log "running $old"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work" \
  LUNSO_TEST_SITE="https://127.0.0.1:$port" LUNSO_TEST_CAFILE="$work/cert.pem" LUNSO_TEST_PKEXEC="$work/pkexec"
set +e
dbus-run-session -- env NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x800x24 -noreset" \
  setsid -w bash "$src/tests/deb/run_installed.sh" "$work" >"$work/run.log" 2>&1
status=$?
set -e
cat "$work/run.log"
echo "site requests:"
cat "$work/requests"
if [ "$status" -ne 0 ]; then
  echo "FAIL: the run ended with $status"
  exit 1
fi

fail=0
check() {
  if ! eval "$2"; then
    echo "FAIL: $1"
    fail=1
  fi
}
installed=$(dpkg-query -W -f='${Version}' lunso 2>/dev/null || true)
check "dpkg shows $new installed, not '$installed'" '[ "$installed" = "$new" ]'
check "the manifest was read by both versions" '[ "$(grep -c "^GET /updates/linux/latest.json 200" "$work/requests")" -eq 2 ]'
check "the package was downloaded once" '[ "$(grep -c "^GET /$deb_new 200" "$work/requests")" -eq 1 ]'
check "pkexec ran apt-get install on the downloaded file" \
  'grep -qx "/usr/bin/apt-get" "$work/pkexec-args" && grep -q "/lunso-update-.*/$deb_new\$" "$work/pkexec-args"'
check "the package recommends the media decoders" \
  'dpkg-deb -f "$cache/$deb_old" Recommends | grep -q "gstreamer1.0-libav, gstreamer1.0-plugins-bad"'
check "the private download folder is gone" '! ls -d "$work"/lunso-update-* >/dev/null 2>&1'
lintian_failed=0
for job in "${lintian_jobs[@]}"; do
  wait "$job" || lintian_failed=1
done
if [ "$lintian_failed" -ne 0 ]; then
  cat "$work"/*.lintian
  echo "FAIL: lintian"
  fail=1
fi
[ "$fail" -eq 0 ] && log "updated from $old to $new"
exit "$fail"
