#!/usr/bin/env bash
# A 64 MB geocache of text (a repair of "&amp;lt" or "&amp;gt" in every 64 bytes) put onto a
# tmpfs unit through the native-messaging host, fed framed pieces (1 Mi characters each,
# escaped as JSON) as a browser writes them into the host's pipe, against the plug-in through
# nphost with the same text; pairs of runs, pinned to the same two cores. Beside it: the same
# with the relay's pieces of 64 Ki characters, and the floor of any host fed through a pipe,
# a reader that takes the same messages off the pipe and answers the last, doing nothing else.
#   bench/host_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

inside() {
    local build=$1 work=$2 runs=$3
    ours() { "$build/host_feeder" "$build/npquendral-host" "$work/text64.frames" >"$work/answers"; }
    peer() { "$build/nphost" --check "$build/npquendral.so" DownloadGeocache "@$work/text64.gpx"; }
    fresh() { rm -rf /volumes/QUENDRAL/Geocaches; }
    fresh
    ours
    wrote_repaired "$work/text64.gpx" /volumes/QUENDRAL/Geocaches/*.gpx "$work/answers" ||
        echo "bench: the host's transfer differs" >&2
    paired "$runs" ours peer fresh
    echo "64 MB text through the host: npquendral-host $pair_summary against the plug-in through nphost ($(meets "$pair_ratio" 1.3 at-most) the target of at most 1.3x)"
    relay() { "$build/host_feeder" "$build/npquendral-host" "$work/text64-relay.frames" >"$work/answers"; }
    paired "$runs" relay peer fresh
    echo "The same in the relay's pieces of 64 Ki characters: npquendral-host $pair_summary against the plug-in through nphost"
    floor() { "$build/host_feeder" "$build/npq-reading-host" "$work/text64.frames" >"$work/answers"; }
    paired "$runs" floor peer fresh
    echo "The floor, a host that only reads the pipe and answers: npq-reading-host $pair_summary against the plug-in through nphost"
}

run_inside_if_asked "$@"

build=$(realpath "${1:?build folder}")
runs=${2:-11}
work=$build/bench-work/host
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
make_text_geocaches "$work"
"$here/../scripts/sandbox" --unit touch -- taskset -c "$bench_cpus" bash "$0" --inside "$build" "$work" "$runs"
