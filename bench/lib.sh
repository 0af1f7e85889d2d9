# Shared by the benchmarks: timing, medians, and an nginx of their own on loopback.

# Prints the milliseconds that the command took.
millis() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}

# The median of the numbers given.
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# start_nginx ROOT WORK: serves ROOT over HTTP on $nginx_http and HTTPS on $nginx_https, with
# a certificate authority made in WORK/certs ($nginx_ca). Stop it with stop_nginx.
start_nginx() {
    local root=$1 work=$2 certs=$2/certs prefix=$2/nginx
    mkdir -p "$certs" "$prefix/logs"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=npquendral bench authority" \
        -keyout "$certs/ca.key" -out "$certs/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$certs/server.key" \
        -out "$certs/server.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\n' >"$certs/san.ext"
    openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
        -CAcreateserial -days 2 -extfile "$certs/san.ext" -out "$certs/server.pem" 2>/dev/null
    nginx_ca=$certs/ca.pem
    nginx_http=$(free_port)
    nginx_https=$(free_port)
    cat >"$prefix/nginx.conf" <<CONF
daemon off;
master_process off;
error_log $prefix/logs/error.log;
pid $prefix/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $prefix/body; proxy_temp_path $prefix/proxy;
  fastcgi_temp_path $prefix/fastcgi; uwsgi_temp_path $prefix/uwsgi; scgi_temp_path $prefix/scgi;
  types { image/png png; application/octet-stream bin; }
  server { listen 127.0.0.1:$nginx_http; root $root; }
  server { listen 127.0.0.1:$nginx_https ssl; root $root;
           ssl_certificate $certs/server.pem; ssl_certificate_key $certs/server.key; }
}
CONF
    nginx -p "$prefix" -c "$prefix/nginx.conf" &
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
