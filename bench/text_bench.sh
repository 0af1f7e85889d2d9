#!/usr/bin/env bash
# A text-only geocache (one "&amp;lt"/"&amp;gt" repair in every 64 bytes, no images) put
# onto a tmpfs unit by DownloadGeocache through nphost, against cp of the same file to the
# same place. Medians of RUNS runs; sizes in MB.
#   bench/text_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(realpath "${1:?build folder}")
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import sys
line = b"<groundspeak:text>&amp;lt;b&amp;gt;Found it quickly, thanks for the cache and the walk.</groundspeak:text>\n"
line = line[:-1] + b" " * (128 - len(line)) + b"\n"
for mb in (16, 32, 64, 128):
    with open("%s/text%d.gpx" % (sys.argv[1], mb), "wb") as f:
        f.write(b"<gpx>\n" + line * ((mb << 20) // len(line)) + b"</gpx>\n")
PY

"$here/../scripts/sandbox" --unit touch -- bash -c '
    source "$1"; build=$2 work=$3 runs=$4
    mkdir -p /volumes/QUENDRAL/Geocaches
    for mb in 16 32 64 128; do
        file=$work/text$mb.gpx
        plugin=() copy=()
        for run in $(seq "$runs"); do
            plugin+=("$(millis "$build/nphost" "$build/npquendral.so" DownloadGeocache "@$file")")
            rm -f /volumes/QUENDRAL/Geocaches/*
            copy+=("$(millis cp "$file" /volumes/QUENDRAL/Geocaches/copy.gpx)")
            rm -f /volumes/QUENDRAL/Geocaches/*
        done
        p=$(median "${plugin[@]}") c=$(median "${copy[@]}")
        printf "%4d MB: DownloadGeocache %5d ms, cp %4d ms, ratio %sx (target: at most 2x), %s ms per MB\n" \
            "$mb" "$p" "$c" "$(ratio "$p" "$c")" "$(ratio "$p" "$mb")"
    done
' bench "$here/lib.sh" "$build" "$work" "$runs"
