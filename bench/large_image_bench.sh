#!/usr/bin/env bash
# One image of SIZE bytes (default 1 GiB) over HTTP from nginx on loopback: the throughput of
# DownloadGeocache through nphost against curl -o of the same address into the same tmpfs
# unit, and the peak resident memory of nphost against the same transfer with a 1 KB image.
#   bench/large_image_bench.sh BUILD_DIR [RUNS] [SIZE]
set -euo pipefail
build=$(realpath "${1:?build folder}")
runs=${2:-3}
size=${3:-1073741824}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
work=$(mktemp -d)
trap 'stop_nginx; rm -rf "$work"' EXIT

mkdir -p "$work/site"
head -c "$size" /dev/urandom >"$work/site/large.png"
head -c 1024 /dev/urandom >"$work/site/small.png"
start_nginx "$work/site" "$work"
for name in large small; do
    printf '<gpx><img src="http://127.0.0.1:%s/%s.png"/></gpx>' "$nginx_http" "$name" >"$work/$name.gpx"
done

"$here/../scripts/sandbox" --unit touch -- bash -c '
    source "$1"; build=$2 work=$3 runs=$4 size=$5 port=$6
    peak() { /usr/bin/time -f %M -o "$work/rss" "$build/nphost" "$build/npquendral.so" \
                 DownloadGeocache "@$work/$1.gpx" >/dev/null; cat "$work/rss"; }
    plugin=() fetch=()
    for run in $(seq "$runs"); do
        plugin+=("$(millis "$build/nphost" "$build/npquendral.so" DownloadGeocache "@$work/large.gpx")")
        cmp -s "$work/site/large.png" /volumes/QUENDRAL/media/images/*.png || echo "the image differs" >&2
        rm -rf /volumes/QUENDRAL/Geocaches /volumes/QUENDRAL/media
        fetch+=("$(millis curl -s -o /volumes/QUENDRAL/curl.png "http://127.0.0.1:$port/large.png")")
        rm -f /volumes/QUENDRAL/curl.png
    done
    p=$(median "${plugin[@]}") c=$(median "${fetch[@]}")
    mb=$((size / 1048576))
    printf "%d MB image over HTTP: DownloadGeocache %d ms (%s MB/s), curl -o %d ms (%s MB/s), throughput %sx of curl (target: at least 0.8x)\n" \
        "$mb" "$p" "$(ratio $((mb * 1000)) "$p")" "$c" "$(ratio $((mb * 1000)) "$c")" "$(ratio "$c" "$p")"
    large=$(peak large); rm -rf /volumes/QUENDRAL/Geocaches /volumes/QUENDRAL/media
    small=$(peak small)
    printf "peak resident memory of nphost: %d KB with the %d MB image, %d KB with a 1 KB image: %d KB more (target: at most 16384 KB)\n" \
        "$large" "$mb" "$small" "$((large - small))"
' bench "$here/lib.sh" "$build" "$work" "$runs" "$size" "$nginx_http"
