#!/usr/bin/env bash
# The 64 MB geocache of text of bench/host_bench.sh sent from the example page
# (examples/send-to-unit.html with web/quendral.js, served by nginx on loopback) through the
# extension in headless Chromium to the native host, against the host alone fed the same
# pieces; pairs of runs, the browser and the host pinned to the same cores. In the same pairs,
# where the time goes: the same path with a host that only reads and answers (the page, the
# relay and the browser's channels), that host fed from the extension's background directly
# (the browser's native-messaging channel alone), the page's string posted to its own window,
# and the real host fed from the background in pieces of other sizes.
#   bench/browser_bench.sh BUILD_DIR [RUNS]
# NPQ_BENCH_EXTENSION=DIR measures another copy of the extension (with the same key), for
# trying a change to the relay or the background before making it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
source "$here/lib.sh"

inside() {
    local build=$1 work=$2 runs=$3 port=$4 name what
    # The host the extension starts is the one that $work/which names, so that one manifest
    # serves the real host and the one that only reads.
    printf '#!/bin/sh\nexec "$(cat %s/which)" "$@"\n' "$work" >"$work/host"
    chmod +x "$work/host"
    HOME=$work/home "$top/scripts/install-host" --host "$work/host" >/dev/null
    node "$here/browser_bench.mjs" --build "$build" --work "$work" \
        --extension "${NPQ_BENCH_EXTENSION:-$build/extension}" \
        --runs "$runs" --url "http://127.0.0.1:$port/send-to-unit.html?gpx=text64.gpx" \
        >"$work/times" || { echo "bench: the browser benchmark failed" >&2; return 0; }
    local piece
    piece=$(($(cat "$work/relay-piece") / 1024))
    while read -r name what; do
        what=${what//PIECE/$piece Ki}
        read -r pair_ratio pair_summary < <(awk -v n="$name" '$1 == n { print $2, $3 }' "$work/times" | summarize_pairs)
        case $name in
        page) echo "64 MB text from the example page through the extension in Chromium: $pair_summary against the host alone fed the same pieces ($(meets "$pair_ratio" 2.0 at-most) the target of at most 2x)" ;;
        *) echo "  $what: $pair_summary against the host alone" ;;
        esac
    done <<'LIST'
page -
reading the same path to a host that only reads and answers (page, relay, channels)
channel the browser's native-messaging channel alone: the background to a host that only reads, in the relay's pieces (PIECE characters)
post the page's string: the text posted to the page's own window, as the page library does
piece64k the real host fed from the background in pieces of 64 Ki characters
piece256k the real host fed from the background in pieces of 256 Ki characters
piece1m the real host fed from the background in pieces of 1 Mi characters
piece4m the real host fed from the background in pieces of 4 Mi characters
LIST
    python3 - "$work/times" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, micros, _ = line.split()
    runs.setdefault(name, []).append(int(micros) / 1000)
m = {name: statistics.median(times) for name, times in runs.items()}
print("  where the page's call goes (medians): the page's string %.0f ms; the relay and its "
      "messages to the background %.0f ms; the native-messaging channel %.0f ms; the host's "
      "work beyond what the channel hides %.0f ms" % (
          m["post"], m["reading"] - m["channel"] - m["post"], m["channel"],
          m["page"] - m["reading"]))
PY
}

run_inside_if_asked "$@"

build=$(realpath "${1:?build folder}")
runs=${2:-11}
work=$build/bench-work/browser
rm -rf "$work"
mkdir -p "$work/site" "$work/home"
trap 'stop_nginx; rm -rf "$work"' EXIT
make_text_geocaches "$work"
cp "$top/examples/send-to-unit.html" "$top/web/quendral.js" "$work/site/"
ln "$work/text64.gpx" "$work/site/text64.gpx"
start_nginx "$work/site" "$work"
"$here/../scripts/sandbox" --unit touch -- \
    taskset -c "$browser_cpus" bash "$0" --inside "$build" "$work" "$runs" "$nginx_http"
