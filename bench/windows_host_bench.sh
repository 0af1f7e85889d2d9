#!/usr/bin/env bash
# The 64 MB geocache of text (a repair of "&amp;lt" or "&amp;gt" in every 64 bytes) through
# the Windows host under wine, onto a tmpfs unit that wine sees as the drive R:, against the
# Linux host with the same framed pieces, both fed by host_feeder; pairs of runs, pinned. No
# target: wine's own cost is in the figure. Builds the Windows host (scripts/build-windows)
# and prints its figure.
#   bench/windows_host_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
source "$here/lib.sh"

inside() {
    local build=$1 windows=$2 work=$3 runs=$4
    # The feeder starts one program: wine with the host is one.
    printf '#!/bin/sh\nexec wine "%s/npquendral-host.exe" "$@"\n' "$windows" >"$work/wine-host"
    chmod +x "$work/wine-host"
    ours() { "$build/host_feeder" "$work/wine-host" "$work/text64.frames" >"$work/answers"; }
    peer() { "$build/host_feeder" "$build/npquendral-host" "$work/text64.frames" >"$work/answers"; }
    fresh() { rm -rf /volumes/QUENDRAL/Geocaches /volumes/QUENDRAL/media; }
    fresh
    ours 2>/dev/null
    wrote_repaired "$work/text64.gpx" /volumes/QUENDRAL/Geocaches/*.gpx "$work/answers" ||
        echo "bench: the Windows host's transfer differs" >&2
    paired "$runs" ours peer fresh
    echo "64 MB text through the host: npquendral-host.exe under wine $pair_summary against npquendral-host on Linux (no target)"
}

run_inside_if_asked "$@"

build=$(realpath "${1:?build folder}")
runs=${2:-11}
source "$top/scripts/lib/windows.sh"
windows=$windows_build_dir
for program in npquendral-host host_feeder; do
    [ -x "$build/$program" ] || { echo "bench: $build/$program is missing" >&2; exit 1; }
done
"$top/scripts/build-windows" >/dev/null
"$top/tests/windows/prepare" "$windows"
work=$build/bench-work/windows-host
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
make_text_geocaches "$work"
# wine-run lays out the prefix and the drive inside the sandbox; wine's server and the host
# run on the pinned cores with the Linux host.
NPQ_WINE_DIR=$windows/wine NPQ_WINE_DRIVES=r:volumes NPQ_WINE_SANDBOX="--unit touch" \
    NPQ_WINE_TIMEOUT=3600 taskset -c "$bench_cpus" \
    "$top/tests/windows/wine-run" --unix bash "$0" --inside "$build" "$windows" "$work" "$runs"
