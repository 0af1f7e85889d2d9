#!/usr/bin/env bash
# Pictures fitted to the unit: 100 photos of 12 MP and 3-5 MB (noise over gradients, a few
# turned by EXIF, a few progressive) fitted to 1024 pixels under their partial names as the
# host does, as many side by side as there are cores, against Debian's vipsthumbnail over the
# same files with the same parallelism and the same output (quality 80, 4:2:0, no metadata),
# in pairs of runs pinned to the same cores; the bytes left, and the peak memory over reading
# the same files without fitting them.
#   bench/fitting_bench.sh BUILD_DIR [RUNS] [COUNT]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

build=$(realpath "${1:?build folder}")
runs=${2:-7}
count=${3:-100}
command -v vipsthumbnail >/dev/null || { echo "bench: vipsthumbnail is missing (libvips-tools)" >&2; exit 1; }
[ -x "$build/npq-fitting-bench" ] || { echo "bench: npq-fitting-bench was not built (libvips-dev)" >&2; exit 1; }
# Four cores of their own where the machine has them, the same for both.
if [ "$cores" -ge 6 ]; then
    fit_cpus=${NPQ_FIT_CPUS:-$bench_cpu-$((bench_cpu + 3))}
else
    fit_cpus=${NPQ_FIT_CPUS:-0-$((cores - 1))}
fi
parallel=$(taskset -c "$fit_cpus" nproc)
work=$build/bench-work/fitting
originals=$work/originals
# The photos take a minute to make: they are kept between runs of the benchmark.
if [ "$(find "$originals" -name '*.jpg' 2>/dev/null | wc -l)" != "$count" ]; then
    rm -rf "$originals"
    mkdir -p "$originals"
    "$build/npq-fitting-bench" make "$originals" "$count"
fi
trap 'rm -rf "$work/unit" "$work/thumbs"' EXIT

fresh() {
    rm -rf "$work/unit" "$work/thumbs"
    mkdir -p "$work/unit" "$work/thumbs"
    local f
    for f in "$originals"/*.jpg; do cp "$f" "$work/unit/$(basename "$f").quendral-part"; done
}
ours() { taskset -c "$fit_cpus" "$build/npq-fitting-bench" fit "$work/unit"; }
peer() {
    find "$originals" -name '*.jpg' -print0 |
        VIPS_CONCURRENCY=1 taskset -c "$fit_cpus" xargs -0 -P "$parallel" -n $(((count + parallel - 1) / parallel)) \
            vipsthumbnail --size 1024x1024 -o "$work/thumbs/%s.jpg[Q=80,strip,optimize_coding,subsample_mode=on]"
}
fresh
read -r before after fitted peak_fit < <(ours)
[ "$fitted" = "$count" ] || echo "bench: only $fitted of $count photos were fitted" >&2
fresh
read -r _ _ _ peak_off < <(taskset -c "$fit_cpus" "$build/npq-fitting-bench" fit "$work/unit" off)
fresh
peer
thumbs=$(du -cb "$work/thumbs"/*.jpg | tail -1 | cut -f1)

paired "$runs" ours peer fresh
echo "$count photos of 12 MP on $parallel cores ($fit_cpus): fitting $pair_summary against vipsthumbnail ($(meets "$pair_ratio" 1.2 at-most) the target of at most 1.2x)"
share=$(python3 -c "print('%.1f' % (100 * $after / $before))")
echo "bytes: $before before, $after after fitting: $share % ($(meets "$share" 10 at-most) the target of at most 10 %); vipsthumbnail's: $thumbs"
more=$((peak_fit - peak_off))
echo "peak memory: $peak_fit KB fitting, $peak_off KB reading them without fitting: $more KB more ($(meets "$more" 131072 at-most) the target of at most 131072 KB)"
