#!/usr/bin/env bash
# Geocaches whose images come from the network, put onto a tmpfs unit by DownloadGeocache
# through nphost, against `curl --parallel --parallel-max 6` fetching the same addresses into
# files in the same place, in pairs of runs pinned to one core (the servers on others):
# - 30 and 300 images of 20 KB from 5 far servers (127.0.0.2 to .6, each answer held back
#   100 ms);
# - 1,000 images of 20 KB over HTTPS from nginx, one server.
#   bench/images_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

inside() {
    local build=$1 work=$2 runs=$3 gpx conf count
    mkdir -p /volumes/QUENDRAL/curl
    ours() { "$build/nphost" --check "$build/npquendral.so" DownloadGeocache "@$gpx"; }
    peer() { (cd /volumes/QUENDRAL/curl && curl -s --fail --parallel --parallel-max 6 -K "$conf" >/dev/null 2>&1); }
    fresh() { rm -rf /volumes/QUENDRAL/Geocaches /volumes/QUENDRAL/media /volumes/QUENDRAL/curl/*; }
    arrived() {
        local ours_n peer_n
        fresh
        ours >/dev/null
        ours_n=$(find /volumes/QUENDRAL/media/images -type f | wc -l)
        peer
        peer_n=$(find /volumes/QUENDRAL/curl -type f | wc -l)
        [ "$ours_n" = "$count" ] && [ "$peer_n" = "$count" ] ||
            echo "bench: $ours_n and $peer_n of $count images arrived" >&2
    }
    for count in 30 300; do
        gpx=$work/far$count.gpx conf=$work/far$count.conf
        arrived
        paired "$runs" ours peer fresh
        echo "$count images of 20 KB, 5 servers, 100 ms per answer: DownloadGeocache $pair_summary against curl --parallel-max 6 ($(meets "$pair_ratio" 0.5 at-most) the target of at most 0.5x)"
    done
    count=1000 gpx=$work/https.gpx conf=$work/https.conf
    arrived
    paired "$runs" ours peer fresh
    echo "1000 images of 20 KB over HTTPS, one server: DownloadGeocache $pair_summary against curl --parallel-max 6 ($(meets "$pair_ratio" 1.0 at-most) the target of at most 1.0x)"
}

run_inside_if_asked "$@"

build=$(realpath "${1:?build folder}")
runs=${2:-11}
work=$build/bench-work/images
rm -rf "$work"
mkdir -p "$work/site/img"
far_pid=""
trap 'stop_nginx; [ -n "$far_pid" ] && kill "$far_pid" 2>/dev/null; rm -rf "$work"' EXIT

head -c 20480 /dev/urandom >"$work/site/img/0.png"
for i in $(seq 1 999); do cp "$work/site/img/0.png" "$work/site/img/$i.png"; done
start_nginx "$work/site" "$work"
serve "$build/npq-test-server" --delay 100 --address 127.0.0.2 --address 127.0.0.3 \
    --address 127.0.0.4 --address 127.0.0.5 --address 127.0.0.6 "$work/site" >"$work/far.port"
far_pid=$!
for _ in $(seq 50); do [ -s "$work/far.port" ] && break; sleep 0.1; done
far_port=$(cat "$work/far.port")

# gpx_and_conf NAME COUNT URL-OF-IMAGE-I: the geocache and curl's list of the same addresses.
write_pair() {
    local name=$1 count=$2 make=$3 i url
    {
        echo "<gpx>"
        for i in $(seq 0 $((count - 1))); do
            echo "&lt;img src=&quot;$($make "$i")&quot; /&gt;"
        done
        echo "</gpx>"
    } >"$work/$name.gpx"
    for i in $(seq 0 $((count - 1))); do
        printf 'url = "%s"\noutput = "%s.png"\n' "$($make "$i")" "$i"
    done >"$work/$name.conf"
}
far() { echo "http://127.0.0.$((2 + $1 % 5)):$far_port/img/$1.png"; }
near() { echo "https://127.0.0.1:$nginx_https/img/$1.png"; }
write_pair far30 30 far
write_pair far300 300 far
write_pair https 1000 near

"$here/../scripts/sandbox" --unit touch --ca-bundle "$nginx_ca" -- \
    taskset -c "$bench_cpu" bash "$0" --inside "$build" "$work" "$runs"
