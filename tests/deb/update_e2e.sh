#!/usr/bin/env bash
# An installed package updates itself. Builds test packages N and N+1 of the program (the test
# page below as interface, a signing key made here, the test overrides compiled in), installs N
# and runs it in its own X server and session bus: N finds N+1 on a local HTTPS site, checks its
# signature, installs it through a stand-in for pkexec and exits; the restart script starts the
# installed N+1 once N has let go of the instance lock; N+1 finds itself up to date and quits.
# The package is purged at the end. Root only; skipped (77) where lunso is installed already.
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

rm -rf "$work"
mkdir -p "$work"/{site,build,home,runtime}
work=$(realpath "$work")
chmod 700 "$work/runtime"
log() { printf '[%s] %s\n' "$(date +%T)" "$*"; }

server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  pkill -x lunso 2>/dev/null || true
  dpkg --purge lunso >/dev/null 2>&1 || true
}
trap cleanup EXIT

old=$(sed -n 's/^project(lunso VERSION \([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' "$src/CMakeLists.txt")
new=${old%.*}.$((${old##*.} + 1))
deb_old="lunso_${old}_amd64.deb"
deb_new="lunso_${new}_amd64.deb"

# The signing key and the site's certificate exist only for this run.
minisign -G -W -p "$work/test.pub" -s "$work/test.key" </dev/null >/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1

# One build folder: the second configuration changes only the version, so only the settings
# file is compiled again.
package() {
  log "building $2"
  cmake --preset package -S "$src" -B "$work/build" -DLUNSO_TEST_HOOKS=ON -DLUNSO_TEST_VERSION="$1" \
    -DLUNSO_DIST="$src/tests/deb/page" -DLUNSO_UPDATER_PUBKEY="$(base64 -w0 "$work/test.pub")" >/dev/null
  nice cmake --build "$work/build" -j "$(nproc)" --target lunso >"$work/build.log" 2>&1 || {
    tail -50 "$work/build.log"
    exit 1
  }
  (cd "$work/build" && cpack >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    exit 1
  }
  mv "$work/build/$2" "$work/$2"
}
package "$old" "$deb_old"
package "$new" "$deb_new"

# The site offers N+1, signed.
mv "$work/$deb_new" "$work/site/"
lintian_jobs=()
for deb in "$work/$deb_old" "$work/site/$deb_new"; do
  lintian --fail-on error,warning "$deb" >"$deb.lintian" 2>&1 &
  lintian_jobs+=($!)
done
minisign -S -s "$work/test.key" -m "$work/site/$deb_new" -x "$work/$deb_new.minisig" </dev/null >/dev/null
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
dpkg -i "$work/$deb_old" >"$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  exit 1
}

log "running $old"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work" \
  LUNSO_TEST_SITE="https://127.0.0.1:$port" LUNSO_TEST_CAFILE="$work/cert.pem" LUNSO_TEST_PKEXEC="$work/pkexec"
set +e
dbus-run-session -- env NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x800x24 -noreset" \
  bash "$src/tests/deb/run_installed.sh" "$work" >"$work/run.log" 2>&1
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
  'dpkg-deb -f "$work/$deb_old" Recommends | grep -q "gstreamer1.0-libav, gstreamer1.0-plugins-bad"'
check "the private download folder is gone" '! ls -d "$work"/lunso-update-* >/dev/null 2>&1'
lintian_failed=0
for job in "${lintian_jobs[@]}"; do
  wait "$job" || lintian_failed=1
done
if [ "$lintian_failed" -ne 0 ]; then
  cat "$work/$deb_old.lintian" "$work/site/$deb_new.lintian"
  echo "FAIL: lintian"
  fail=1
fi
[ "$fail" -eq 0 ] && log "updated from $old to $new"
exit "$fail"
