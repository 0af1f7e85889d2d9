#!/usr/bin/env bash
# One image of SIZE bytes (default 1 GiB) over HTTP from nginx on loopback, put onto a tmpfs
# unit by DownloadGeocache through nphost, against curl -o of the same address into the same
# unit, in pairs of runs pinned to one core (nginx on others); and the peak memory of that
# call over one with a 1 KB image.
#   bench/large_image_bench.sh BUILD_DIR [RUNS] [SIZE]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

inside() {
    local build=$1 work=$2 runs=$3 size=$4 port=$5
    ours() { "$build/nphost" --check "$build/npquendral.so" DownloadGeocache "@$work/large.gpx"; }
    peer() { curl -s --fail -o /volumes/QUENDRAL/curl.png "http://127.0.0.1:$port/large.png"; }
    fresh() { rm -rf /volumes/QUENDRAL/Geocaches /volumes/QUENDRAL/media /volumes/QUENDRAL/curl.png; }
    fresh
    ours >/dev/null
    cmp -s "$work/site/large.png" /volumes/QUENDRAL/media/images/*.png || echo "bench: the image differs" >&2
    paired "$runs" ours peer fresh
    local mb=$((size / 1048576))
    # Throughput is the inverse of time: curl's time over ours.
    local throughput
    throughput=$(python3 -c "print('%.2f' % (1 / float('$pair_ratio')))")
    echo "$mb MB image over HTTP: DownloadGeocache $pair_summary against curl -o: throughput ${throughput}x of curl's ($(meets "$throughput" 1.0 at-least) the target of at least 1.0x)"
    peak_memory_over "$build" "$work/large.gpx" "$work/small.gpx" fresh
    echo "peak memory of the call: $peak_big KB with the $mb MB image, $peak_small KB with a 1 KB image: $peak_more KB more ($(meets "$peak_more" 16384 at-most) the target of at most 16384 KB)"
}

run_inside_if_asked "$@"

build=$(realpath "${1:?build folder}")
runs=${2:-7}
size=${3:-1073741824}
work=$build/bench-work/large
rm -rf "$work"
mkdir -p "$work/site"
trap 'stop_nginx; rm -rf "$work"' EXIT
head -c "$size" /dev/urandom >"$work/site/large.png"
head -c 1024 /dev/urandom >"$work/site/small.png"
start_nginx "$work/site" "$work"
for name in large small; do
    printf '<gpx><img src="http://127.0.0.1:%s/%s.png"/></gpx>' "$nginx_http" "$name" >"$work/$name.gpx"
done
"$here/../scripts/sandbox" --unit touch -- \
    taskset -c "$bench_cpu" bash "$0" --inside "$build" "$work" "$runs" "$size" "$nginx_http"
