#!/usr/bin/env bash
# A pocket query at scale: a geocache with 5,000 images of 20 KB from 20 servers (127.0.0.2 to
# .21) that hold each answer back 50 ms, put onto a tmpfs unit by DownloadGeocache through
# nphost, against the floor that 64 transfers in flight give (5,000 / 64 x 50 ms), and in the
# same pairs of runs against `curl --parallel --parallel-max 64` fetching the same addresses;
# pinned to one core, the servers on others. Checks once that the GPX file points each
# reference at its own image and that the log tells the images in the text's order; and the
# peak memory of the call over one with a single image from the same servers.
#   bench/pocket_query_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

count=5000
servers=20
delay_ms=50

inside() {
    local build=$1 work=$2 runs=$3
    mkdir -p /volumes/QUENDRAL/curl
    ours() { "$build/nphost" --check "$build/npquendral.so" DownloadGeocache "@$work/pq.gpx"; }
    peer() { (cd /volumes/QUENDRAL/curl && curl -s --fail --parallel --parallel-max 64 -K "$work/pq.conf" >/dev/null 2>&1); }
    fresh() { rm -rf /volumes/QUENDRAL/Geocaches /volumes/QUENDRAL/media /volumes/QUENDRAL/curl/*; }
    fresh
    ours >/dev/null || echo "bench: the pocket query's transfer failed" >&2
    python3 - "$work" /volumes/QUENDRAL/Geocaches/*.gpx /volumes/QUENDRAL/media/images /Temp/log1.txt <<'PY' ||
import os, re, sys
work, gpx, images, log = sys.argv[1:]
sent = open(os.path.join(work, "pq.gpx"), encoding="latin1").read()
written = open(gpx, encoding="latin1").read()
addresses = re.findall(r'src="([^"]+)"', sent)
names = re.findall(r'src="([^"]+)"', written)
# Every reference now names a file of the image folder holding its own image's bytes.
assert len(names) == len(addresses), "%d of %d references relinked" % (len(names), len(addresses))
assert re.sub(r'src="[^"]+"', "", sent) == re.sub(r'src="[^"]+"', "", written), "text changed"
for address, name in zip(addresses, names):
    target = address.split("/", 3)[3]
    with open(os.path.join(images, name), "rb") as f, open(os.path.join(work, "site", target), "rb") as g:
        assert f.read() == g.read(), "%s holds another image than %s" % (name, address)
# The log tells each image, stored, in the order of the text.
lines = open(log, encoding="latin1").read().split("\n")
logged = [line for line in lines if line.startswith("http://")]
assert logged == addresses, "the log's images are not in the text's order"
assert lines.count("totalBytes > 0") == len(addresses), "the log does not tell every image stored"
PY
        echo "bench: the pocket query's GPX file or log is not in document order" >&2
    paired "$runs" ours peer fresh
    local against_curl=$pair_summary floor=$((count * delay_ms * 1000 / 64))
    read -r pair_ratio pair_summary < <(printf '%s\n' "${pair_times[@]}" | awk -v f="$floor" '{ print $1, f }' | summarize_pairs)
    echo "$count images of 20 KB, $servers servers, $delay_ms ms per answer: DownloadGeocache $pair_summary against the floor of 64 in flight ($(meets "$pair_ratio" 1.2 at-most) the target of at most 1.2x)"
    echo "  the same pairs against curl --parallel-max 64: $against_curl"
    peak_memory_over "$build" "$work/pq.gpx" "$work/one.gpx" fresh
    echo "peak memory of the call: $peak_big KB with $count images, $peak_small KB with one: $peak_more KB more ($(meets "$peak_more" 32768 at-most) the target of at most 32768 KB)"
}

run_inside_if_asked "$@"

build=$(realpath "${1:?build folder}")
runs=${2:-11}
work=$build/bench-work/pocket-query
rm -rf "$work"
mkdir -p "$work/site/img"
far_pid=""
trap '[ -n "$far_pid" ] && kill "$far_pid" 2>/dev/null; rm -rf "$work"' EXIT

addresses=()
for i in $(seq 2 $((servers + 1))); do addresses+=(--address "127.0.0.$i"); done
serve "$build/npq-test-server" --delay "$delay_ms" "${addresses[@]}" "$work/site" >"$work/far.port"
far_pid=$!
for _ in $(seq 50); do [ -s "$work/far.port" ] && break; sleep 0.1; done
# Images that differ from one another (so that a reference pointed at another's file shows),
# the geocache that references them in turn from each server, and curl's list of them.
python3 - "$work" "$(cat "$work/far.port")" "$count" "$servers" <<'PY'
import os, sys
work, port, count, servers = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
noise = os.urandom(20480)
def url(i):
    return "http://127.0.0.%d:%s/img/%d.png" % (2 + i % servers, port, i)
with open(os.path.join(work, "pq.gpx"), "w") as gpx, open(os.path.join(work, "pq.conf"), "w") as conf:
    gpx.write("<gpx>\n")
    for i in range(count):
        with open(os.path.join(work, "site/img/%d.png" % i), "wb") as image:
            image.write(b"%08d" % i + noise[8:])
        gpx.write('<wpt><desc>Stage %d <img src="%s" /></desc></wpt>\n' % (i, url(i)))
        conf.write('url = "%s"\noutput = "%d.png"\n' % (url(i), i))
    gpx.write("</gpx>\n")
with open(os.path.join(work, "one.gpx"), "w") as gpx:
    gpx.write('<gpx>\n<wpt><desc><img src="%s" /></desc></wpt>\n</gpx>\n' % url(0))
PY
"$here/../scripts/sandbox" --unit touch -- taskset -c "$bench_cpu" bash "$0" --inside "$build" "$work" "$runs"
