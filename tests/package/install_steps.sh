#!/usr/bin/env bash
# The install steps' bound on downloads (scripts/lib/common.sh): npm against a registry on
# loopback whose package downloads stop mid-way with the connection open is killed at the
# bound, tried again, and then fails saying which step and what to run; a step that ignores
# SIGTERM is killed all the same; a step that fails once succeeds at its second try.
#   tests/package/install_steps.sh WORK_DIR
set -euo pipefail
work=$(realpath -m "${1:?folder for its work}")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/lib/common.sh"
rm -rf "$work"
mkdir -p "$work"
trap 'kill "$registry" 2>/dev/null; rm -rf "$work"' EXIT
# Small bounds, so that three tries take seconds.
npm_try_seconds=3
download_kill_grace=1
download_heartbeat_seconds=2

# A registry that answers every request with the head of a large answer, then nothing.
python3 - "$work/port" "$work/requests" <<'PY' &
import socket, sys, threading
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(64)
open(sys.argv[1], "w").write(str(server.getsockname()[1]))
held = []
def serve(connection):
    connection.recv(65536)
    with open(sys.argv[2], "a") as log:
        log.write("request\n")
    connection.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                       b"Content-Length: 10000000\r\n\r\n" + b"\0" * 1000)
    held.append(connection)
while True:
    connection, _ = server.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
PY
registry=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done

fail() { echo "install steps: $*" >&2; exit 1; }
mkdir -p "$work/project"
cp "$top/package.json" "$top/package-lock.json" "$work/project/"
started=$SECONDS
status=0
(export npm_config_registry="http://127.0.0.1:$(cat "$work/port")/" npm_config_cache=$work/cache
    need_npm_folder "$work/project") 2>"$work/npm.err" || status=$?
took=$((SECONDS - started))
[ "$status" != 0 ] || fail "npm against a stalled registry succeeded"
grep -q "Installing the npm packages of .*project failed 3 times" "$work/npm.err" ||
    fail "no word of the failed step: $(cat "$work/npm.err")"
grep -q "then run: (cd $work/project && npm ci --ignore-scripts)" "$work/npm.err" ||
    fail "no word of what to run: $(cat "$work/npm.err")"
grep -q "still Installing the npm packages" "$work/npm.err" || fail "it waited in silence"
[ "$took" -le $((3 * (npm_try_seconds + download_kill_grace) + 10)) ] || fail "three tries took ${took}s"
[ "$(grep -c . "$work/requests")" -ge 3 ] || fail "fewer than three tries reached the registry"
echo "npm against a registry that stalls: killed, tried 3 times, failed in ${took}s saying what to run"

status=0
started=$SECONDS
bounded_download "A step that ignores SIGTERM" 1 "nothing" \
    bash -c 'trap "" TERM; while :; do sleep 0.1; done' 2>"$work/term.err" || status=$?
took=$((SECONDS - started))
[ "$status" != 0 ] && [ "$took" -le 12 ] || fail "a step that ignores SIGTERM ran ${took}s"
echo "a step that ignores SIGTERM: killed, ${took}s for 3 tries"

touch "$work/fails-once"
bounded_download "A step that fails once" 5 "nothing" \
    bash -c '[ ! -e "$1" ] || { rm "$1"; exit 3; }' step "$work/fails-once" 2>"$work/once.err" ||
    fail "a step that fails once failed: $(cat "$work/once.err")"
grep -q "A step that fails once (try 2 of 3" "$work/once.err" || fail "no second try"
echo "a step that fails once: succeeded at its second try"
