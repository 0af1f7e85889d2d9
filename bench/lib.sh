# Shared by the benchmarks: timing a command against its peer pair by pair, on cores of their
# own, and servers of their own on loopback.
here_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here_lib/../scripts/lib/test-ca.sh"

# The measured commands run pinned to one core (the shell that runs them is), the servers on
# others, so that a server does not take time from what is measured. NPQ_BENCH_CPU and
# NPQ_SERVER_CPUS choose other cores.
cores=$(nproc)
bench_cpu=${NPQ_BENCH_CPU:-$((cores > 1 ? 1 : 0))}
# Two cores for a measure whose command may use two (the host reads while it writes); the
# peer gets the same two.
if [ "$cores" -ge 3 ]; then
    bench_cpus=${NPQ_BENCH_CPUS:-$bench_cpu,$((bench_cpu + 1))}
else
    bench_cpus=${NPQ_BENCH_CPUS:-0-$((cores - 1))}
fi
# Four cores for a measure through the browser (its processes, the extension's and the host's
# threads); the peer gets the same four.
if [ "$cores" -ge 6 ]; then
    browser_cpus=${NPQ_BROWSER_CPUS:-$bench_cpu-$((bench_cpu + 3))}
else
    browser_cpus=${NPQ_BROWSER_CPUS:-0-$((cores - 1))}
fi
if [ "$cores" -ge 4 ]; then
    server_cpus=${NPQ_SERVER_CPUS:-2-$((cores - 1))}
else
    server_cpus=${NPQ_SERVER_CPUS:-0-$((cores - 1))}
fi
# serve COMMAND...: starts a server in the background on the server cores; $! is its pid.
serve() { taskset -c "$server_cpus" "$@" & }

# Prints how many microseconds the command took; its output goes nowhere, a failure is told.
micros() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1 || echo "bench: failed: $*" >&2
    end=$(date +%s%N)
    echo $(((end - start) / 1000))
}

# summarize_pairs: reads lines "OURS PEER" of microseconds, one pair of runs a line, and
# prints the median of the pair-by-pair ratios, then the medians of the two and that ratio,
# with the spread (lowest and highest) of each.
summarize_pairs() {
    python3 -c '
import statistics, sys
pairs = [tuple(map(int, line.split())) for line in sys.stdin if line.strip()]
ours = [a / 1000 for a, _ in pairs]
peer = [b / 1000 for _, b in pairs]
ratios = [a / b for a, b in pairs]
m = statistics.median
print("%.2f %.1f ms (%.1f-%.1f) against %.1f ms (%.1f-%.1f): ratio %.2fx (%.2f-%.2f)" % (
    m(ratios), m(ours), min(ours), max(ours), m(peer), min(peer), max(peer),
    m(ratios), min(ratios), max(ratios)))'
}

# paired RUNS OURS PEER [RESET]: runs the commands OURS and PEER (functions or programs) in
# turn RUNS times, RESET before each; sets pair_summary to their medians and the median of
# the pair-by-pair ratios, with the spread (lowest and highest) of each, pair_ratio to that
# median ratio, and pair_times to the pairs' microseconds, "OURS PEER" each.
paired() {
    local runs=$1 ours=$2 peer=$3 reset=${4:-:} run a b
    local times=()
    for run in $(seq "$runs"); do
        $reset
        a=$(micros $ours)
        $reset
        b=$(micros $peer)
        times+=("$a $b")
    done
    pair_times=("${times[@]}")
    read -r pair_ratio pair_summary < <(printf '%s\n' "${times[@]}" | summarize_pairs)
}

# make_text_geocaches WORK: the text-only geocaches of the text benchmarks, in WORK: text64.gpx,
# 64 MB with a repair of "&amp;lt" or "&amp;gt" in every 64 bytes (about a million);
# text1k.gpx, a few lines of the same; text64.frames, text64.gpx framed for the native host
# in pieces of 1 Mi characters, escaped as JSON (the host benchmarks' pieces), and
# text64-relay.frames, framed in the relay's pieces of 64 Ki characters, as the extension sends
# it (the browser benchmark frames its own).
make_text_geocaches() {
    python3 - "$1" <<'PY'
import json, struct, sys
line = "<groundspeak:text>&amp;lt;b&amp;gt;Found it quickly, thanks for the cache and the walk.</groundspeak:text>\n"
line = line[:-1] + " " * (128 - len(line)) + "\n"
text = "<gpx>\n" + line * ((64 << 20) // len(line)) + "</gpx>\n"
open("%s/text64.gpx" % sys.argv[1], "w").write(text)
open("%s/text1k.gpx" % sys.argv[1], "w").write("<gpx>\n" + line * 7 + "</gpx>\n")
for name, piece in (("text64.frames", 1 << 20), ("text64-relay.frames", 1 << 16)):
    with open("%s/%s" % (sys.argv[1], name), "wb") as frames:
        for at in range(0, len(text), piece):
            message = {"id": 1, "method": "DownloadGeocache", "text": text[at:at + piece]}
            if at + piece < len(text):
                message["more"] = True
            body = json.dumps(message, ensure_ascii=False, separators=(",", ":")).encode()
            frames.write(struct.pack("=I", len(body)) + body)
PY
}

# wrote_repaired TEXT WRITTEN [ANSWERS]: whether the file WRITTEN holds the geocache TEXT
# with its repairs made, and, with ANSWERS (a host's framed answers), whether the host's first
# answer was a 0 for call 1: what a text benchmark measures must also be right.
wrote_repaired() {
    python3 - "$@" <<'PY'
import struct, sys
text = open(sys.argv[1], "rb").read()
written = open(sys.argv[2], "rb").read()
ok = written == text.replace(b"&amp;lt", b"&lt").replace(b"&amp;gt", b"&gt")
if len(sys.argv) > 3:
    answers = open(sys.argv[3], "rb").read()
    n = struct.unpack("=I", answers[:4])[0]
    ok = ok and answers[4:4 + n] == b'{"id":1,"result":0}'
sys.exit(not ok)
PY
}

# Each benchmark script runs itself again inside the sandbox with --inside and the arguments
# of its function inside; called with the script's arguments, this runs that and exits.
run_inside_if_asked() {
    if [ "${1:-}" = --inside ]; then
        shift
        inside "$@"
        exit
    fi
}

# peak_memory_kb BUILD GPX: how many KB beyond what the process held one DownloadGeocache of
# the file GPX took at its peak, through nphost.
peak_memory_kb() {
    "$1/nphost" --peak-memory "$1/npquendral.so" DownloadGeocache "@$2" 2>&1 >/dev/null |
        awk '/peak memory/ { print $3 }'
}

# peak_memory_over BUILD GPX SMALL_GPX RESET: the peak memory of the call with GPX and with
# SMALL_GPX, RESET before each: sets peak_big and peak_small (KB) and peak_more, the
# difference.
peak_memory_over() {
    $4
    peak_big=$(peak_memory_kb "$1" "$2")
    $4
    peak_small=$(peak_memory_kb "$1" "$3")
    peak_more=$((peak_big - peak_small))
}

# meets RATIO TARGET at-most|at-least: "meets" or "MISSES" the target.
meets() {
    python3 -c 'import sys; r, t, how = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
print("meets" if (r <= t if how == "at-most" else r >= t) else "MISSES")' "$@"
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_nginx ROOT WORK: serves ROOT over HTTP on $nginx_http and HTTPS on $nginx_https, with
# a certificate authority made in WORK/certs ($nginx_ca), on the server cores. Stop it with
# stop_nginx.
start_nginx() {
    local root=$1 work=$2 certs=$2/certs prefix=$2/nginx
    mkdir -p "$prefix/logs"
    make_test_ca "$certs"
    nginx_ca=$certs/ca.pem
    nginx_http=$(free_port)
    nginx_https=$(free_port)
    cat >"$prefix/nginx.conf" <<CONF
daemon off;
master_process off;
error_log $prefix/logs/error.log;
pid $prefix/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $prefix/body; proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi; uwsgi_temp_path $prefix/uwsgi; scgi_temp_path $prefix/scgi;
  types { image/png png; application/octet-stream bin; text/html html;
          application/javascript js; application/gpx+xml gpx; }
  server { listen 127.0.0.1:$nginx_http; root $root; }
  server { listen 127.0.0.1:$nginx_https ssl; root $root;
           ssl_certificate $certs/server.pem; ssl_certificate_key $certs/server.key; }
}
CONF
    serve nginx -p "$prefix" -c "$prefix/nginx.conf"
    nginx_pid=$!
    local _
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$nginx_https") 2>/dev/null && return 0
        sleep 0.05
    done
    echo "nginx did not start" >&2
    return 1
}

stop_nginx() { [ -n "${nginx_pid:-}" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true; }
