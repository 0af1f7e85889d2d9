# The certificate authority of the tests and benchmarks, made afresh each run (never kept):
#   make_test_ca DIR
# leaves in DIR the authority (ca.pem, ca.key), a server certificate it signed for loopback
# (server.pem, server.key: 127.0.0.1, ::1 and localhost) and a certificate nobody signed
# (untrusted.pem, untrusted.key).
make_test_ca() {
    local dir=$1
    mkdir -p "$dir"
    (
        cd "$dir"
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=npquendral test authority" \
            -keyout ca.key -out ca.pem 2>/dev/null
        openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key \
            -out server.csr 2>/dev/null
        printf 'subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n' >san.ext
        openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
            -extfile san.ext -out server.pem 2>/dev/null
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
            -addext "subjectAltName=IP:127.0.0.1" -keyout untrusted.key -out untrusted.pem \
            2>/dev/null
    )
}
