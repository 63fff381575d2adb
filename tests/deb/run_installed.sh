#!/usr/bin/env bash
# The update test's run, inside its X server and session bus: the installed N runs until it has
# installed N+1 and exits; then the N+1 that the restart script starts must read the site and
# quit by itself.
#   run_installed.sh <work folder>
# update_e2e.sh starts it in a session of its own (setsid). Everything it starts stays in that
# session, the restart script and N+1 included, although they leave its process tree; so the
# session tells the installed program's processes of this run from anybody else's.
set -u
work=$1
exe=/usr/bin/lunso
session=$(ps -o sid= -p $$ | tr -d ' ')
if [ "$session" != "$$" ]; then
  echo "run_installed.sh must lead a session of its own (setsid)"
  exit 1
fi
echo "$session" >"$work/session"

manifest_reads() { grep -c '^GET /updates/linux/latest.json' "$work/requests" 2>/dev/null || true; }
# The installed program's processes in this session (WebKit's helpers run other programs).
running() {
  local pid
  for pid in $(ps -o pid= -s "$session"); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] && echo "$pid"
  done
}
end_running() {
  local pids
  pids=$(running)
  [ -z "$pids" ] || kill $pids 2>/dev/null
}
trap end_running EXIT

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
  exit 1
fi
after=$(manifest_reads)
echo "the new version (pid $seen) read the manifest $((after - before)) time(s) and quit"
[ "$after" -gt "$before" ]
