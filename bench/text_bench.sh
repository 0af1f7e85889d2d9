#!/usr/bin/env bash
# A geocache of text only, 64 MB with a repair of "&amp;lt" or "&amp;gt" in every 64 bytes
# (about a million), put onto a tmpfs unit by DownloadGeocache through nphost, against cp of
# the same file to the same place; and the peak memory of that call over one with a 1 KB
# text. Pairs of runs, pinned to one core.
#   bench/text_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

inside() {
    local build=$1 work=$2 runs=$3
    ours() { "$build/nphost" --check "$build/npquendral.so" DownloadGeocache "@$work/text64.gpx"; }
    peer() { cp "$work/text64.gpx" /volumes/QUENDRAL/Geocaches/copy.gpx; }
    fresh() { rm -rf /volumes/QUENDRAL/Geocaches && mkdir /volumes/QUENDRAL/Geocaches; }
    fresh
    ours >/dev/null || echo "bench: the transfer failed" >&2
    wrote_repaired "$work/text64.gpx" /volumes/QUENDRAL/Geocaches/geocache*.gpx ||
        echo "bench: the written text differs" >&2
    paired "$runs" ours peer fresh
    echo "64 MB text, no images: DownloadGeocache $pair_summary against cp ($(meets "$pair_ratio" 1.2 at-most) the target of at most 1.2x)"
    peak_memory_over "$build" "$work/text64.gpx" "$work/text1k.gpx" fresh
    echo "peak memory of the call: $peak_big KB with the 64 MB text, $peak_small KB with a 1 KB text: $peak_more KB more ($(meets "$peak_more" 8192 at-most) the target of at most 8192 KB)"
}

run_inside_if_asked "$@"

build=$(realpath "${1:?build folder}")
runs=${2:-11}
work=$build/bench-work/text
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
make_text_geocaches "$work"
"$here/../scripts/sandbox" --unit touch -- taskset -c "$bench_cpu" bash "$0" --inside "$build" "$work" "$runs"
