#!/usr/bin/env bash
# A geocache of 100 photos of 12 MP and 3-5 MB (those of the fitting benchmark) from nginx on
# loopback, put onto a tmpfs unit through the native host as the extension sends it: with the
# pictures fitted to 1024 pixels against the same transfer with pictures as on the web, in
# pairs of runs pinned to the same cores (nginx on others); the bytes on the unit and the
# host's peak memory of each.
#   bench/fitted_transfer_bench.sh BUILD_DIR [RUNS] [COUNT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

inside() {
    local build=$1 work=$2 runs=$3 cpus=$4
    local images=/volumes/QUENDRAL/media/images
    # The host's peak resident memory in KB (the feeder's children), its answers in answers.
    run_host() {
        python3 - "$build/host_feeder" "$build/npquendral-host" "$1" "$work/answers" <<'PY'
import resource, subprocess, sys
with open(sys.argv[4], "wb") as answers:
    subprocess.run(sys.argv[1:4], stdout=answers, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
PY
    }
    ours() { run_host "$work/fitted.frames" >/dev/null; }
    peer() { run_host "$work/web.frames" >/dev/null; }
    fresh() { rm -rf /volumes/QUENDRAL/Geocaches /volumes/QUENDRAL/media; }
    unit_bytes() { du -cb "$images" | tail -1 | cut -f1; }
    fresh
    peak_fit=$(run_host "$work/fitted.frames")
    grep -q '"result":0' "$work/answers" || echo "bench: the fitted transfer failed" >&2
    bytes_fit=$(unit_bytes)
    stored_fit=$(find "$images" -type f | wc -l)
    fresh
    peak_web=$(run_host "$work/web.frames")
    grep -q '"result":0' "$work/answers" || echo "bench: the transfer without fitting failed" >&2
    bytes_web=$(unit_bytes)
    paired "$runs" ours peer fresh
    echo "$stored_fit photos on $(nproc) cores ($cpus): fitted to 1024 px $pair_summary against the same transfer without fitting"
    local share
    share=$(python3 -c "print('%.1f' % (100 * $bytes_fit / $bytes_web))")
    echo "bytes on the unit: $bytes_fit fitted, $bytes_web as on the web: $share % ($(meets "$share" 10 at-most) the target of at most 10 %)"
    local more=$((peak_fit - peak_web))
    echo "peak memory of the host: $peak_fit KB fitting, $peak_web KB without: $more KB more ($(meets "$more" 131072 at-most) the target of at most 131072 KB)"
}

run_inside_if_asked "$@"

build=$(realpath "${1:?build folder}")
runs=${2:-5}
count=${3:-100}
[ -x "$build/npq-fitting-bench" ] || { echo "bench: npq-fitting-bench was not built (libvips-dev)" >&2; exit 1; }
# Four cores of their own where the machine has them, as the fitting benchmark has.
if [ "$cores" -ge 6 ]; then
    fit_cpus=${NPQ_FIT_CPUS:-$bench_cpu-$((bench_cpu + 3))}
else
    fit_cpus=${NPQ_FIT_CPUS:-0-$((cores - 1))}
fi
work=$build/bench-work/fitted-transfer
# The photos are the fitting benchmark's, kept between runs.
originals=$build/bench-work/fitting/originals
if [ "$(find "$originals" -name '*.jpg' 2>/dev/null | wc -l)" != "$count" ]; then
    rm -rf "$originals"
    mkdir -p "$originals"
    "$build/npq-fitting-bench" make "$originals" "$count"
fi
rm -rf "$work"
mkdir -p "$work/site"
trap 'stop_nginx; rm -rf "$work"' EXIT
ln -s "$originals" "$work/site/photos"
start_nginx "$work/site" "$work"
python3 - "$work" "$originals" "$nginx_http" <<'PY'
import json, os, struct, sys
work, originals, port = sys.argv[1:]
gpx = "<gpx>" + "".join(
    '<wpt><desc>&lt;img src="http://127.0.0.1:%s/photos/%s"&gt;</desc></wpt>' % (port, name)
    for name in sorted(os.listdir(originals)) if name.endswith(".jpg")) + "</gpx>"
for name, pictures in (("fitted", 1024), ("web", 0)):
    body = json.dumps({"id": 1, "method": "DownloadGeocache", "text": gpx, "pictures": pictures},
                      separators=(",", ":")).encode()
    open("%s/%s.frames" % (work, name), "wb").write(struct.pack("=I", len(body)) + body)
PY
"$here/../scripts/sandbox" --unit touch -- \
    taskset -c "$fit_cpus" bash "$0" --inside "$build" "$work" "$runs" "$fit_cpus"
