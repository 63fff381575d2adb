#!/usr/bin/env bash
# The update test's run, inside its X server and session bus: the installed N runs until it has
# installed N+1 and exits; then the N+1 that the restart script starts must read the site and
# quit by itself.
#   run_installed.sh <work folder>
set -u
work=$1
exe=/usr/bin/lunso

manifest_reads() { grep -c '^GET /updates/linux/latest.json' "$work/requests" 2>/dev/null || true; }
# The running copies of the installed program (WebKit's helpers have names of their own).
running() {
  local pid
  for pid in $(pgrep -x lunso); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] && echo "$pid"
  done
}

timeout 180 "$exe"
status=$?
echo "the first version ended with status $status"
[ "$status" -eq 0 ] || exit 1
before=$(manifest_reads)

seen=""
for _ in $(seq 600); do
  pids=$(running)
  if [ -n "$pids" ]; then
    seen=$pids
  elif [ -n "$seen" ]; then
    break
  fi
  sleep 0.2
done
if [ -z "$seen" ]; then
  echo "no new version started within 120 s"
  exit 1
fi
if [ -n "$(running)" ]; then
  echo "the new version (pid $seen) did not quit within 120 s"
  kill $(running) 2>/dev/null
  exit 1
fi
after=$(manifest_reads)
echo "the new version (pid $seen) read the manifest $((after - before)) time(s) and quit"
[ "$after" -gt "$before" ]
