#!/usr/bin/env bash
# A geocache that references 1,000 images of 20 KB over HTTPS from nginx on loopback, put
# onto a tmpfs unit by DownloadGeocache through nphost, against the curl command fetching the
# same 1,000 addresses in one invocation into files in the same place. Medians of RUNS runs.
#   bench/images_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(realpath "${1:?build folder}")
runs=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
work=$(mktemp -d)
trap 'stop_nginx; rm -rf "$work"' EXIT

mkdir -p "$work/site/img"
head -c 20480 /dev/urandom >"$work/site/img/0.png"
for i in $(seq 1 999); do cp "$work/site/img/0.png" "$work/site/img/$i.png"; done
start_nginx "$work/site" "$work"

{
    echo "<gpx>"
    for i in $(seq 0 999); do
        echo "&lt;img src=&quot;https://127.0.0.1:$nginx_https/img/$i.png&quot; /&gt;"
    done
    echo "</gpx>"
} >"$work/images.gpx"
for i in $(seq 0 999); do
    printf 'url = "https://127.0.0.1:%s/img/%s.png"\noutput = "%s.png"\n' "$nginx_https" "$i" "$i"
done >"$work/curl.conf"

"$here/../scripts/sandbox" --unit touch --ca-bundle "$nginx_ca" -- bash -c '
    source "$1"; build=$2 work=$3 runs=$4
    mkdir -p /volumes/QUENDRAL/curl
    plugin=() fetch=()
    for run in $(seq "$runs"); do
        plugin+=("$(millis "$build/nphost" "$build/npquendral.so" DownloadGeocache "@$work/images.gpx")")
        [ "$(ls /volumes/QUENDRAL/media/images | wc -l)" = 1000 ] || echo "not all images arrived" >&2
        rm -rf /volumes/QUENDRAL/Geocaches /volumes/QUENDRAL/media
        fetch+=("$(cd /volumes/QUENDRAL/curl && millis curl -s -K "$work/curl.conf")")
        rm -f /volumes/QUENDRAL/curl/*
    done
    p=$(median "${plugin[@]}") c=$(median "${fetch[@]}")
    printf "1000 images of 20 KB over HTTPS: DownloadGeocache %d ms, curl %d ms, ratio %sx (target: at most 1.2x)\n" \
        "$p" "$c" "$(ratio "$p" "$c")"
' bench "$here/lib.sh" "$build" "$work" "$runs"
