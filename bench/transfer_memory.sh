#!/usr/bin/env bash
# Peak resident memory of one DownloadGeocache through nphost whose one image is large,
# against the same transfer with a 1 KB image: the body streams through a fixed block, so the
# difference must stay small whatever the image's size.
#   bench/transfer_memory.sh BUILD_DIR [BYTES]
set -euo pipefail
build=${1:?build folder}
big=${2:-209715200}
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$work"' EXIT

"$build/npq-test-server" --generated /small.png=1024 --generated /large.png="$big" "$work" \
    >"$work/port" &
server=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

peak_kb() { # image target
    printf '<gpx><img src="http://127.0.0.1:%s%s"/></gpx>' "$port" "$1" >"$work/cache.gpx"
    "$top/scripts/sandbox" --unit touch -- /usr/bin/time -f %M -o "$work/rss" \
        "$build/nphost" "$build/npquendral.so" DownloadGeocache "@$work/cache.gpx" >/dev/null
    cat "$work/rss"
}
small=$(peak_kb /small.png)
large=$(peak_kb /large.png)
echo "peak RSS, 1 KB image: ${small} KB; $((big / 1048576)) MB image: ${large} KB;" \
    "difference: $((large - small)) KB (target: at most 16384 KB)"
