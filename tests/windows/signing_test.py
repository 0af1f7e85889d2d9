#!/usr/bin/env python3
"""packaging/windows/sign, as the build runs it on the host's .exe and on each MSI, with a
code-signing certificate and a time-stamp authority made for the purpose (an RFC 3161 server
on loopback: openssl ts answering over HTTP): the signature verifies with osslsigncode against
the tests' authority, time stamp included; a changed byte fails; a signed host still runs;
what is missing or wrong stops the build and leaves the file as it was. Run by
tests/windows/wine-run --unix:

  signing_test.py HOST.exe MSI [unittest arguments]
"""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import host_test

HOST = MSI = ""
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SIGN = os.path.join(TOP, "packaging", "windows", "sign")
PASSWORD = "correct horse"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_authority(folder):
    """A root, a code-signing certificate (its key encrypted too) and a time-stamp
    authority's certificate, all issued by the root."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "2", "-subj", "/CN=npquendral test signing root", "-addext",
            "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign",
            cwd=folder)
    for name, usage in (("signer", "codeSigning"), ("tsa", "critical,timeStamping")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
                name + ".csr", "-subj", "/CN=npquendral test " + name, cwd=folder)
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=%s\n" % usage)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out",
                name + ".pem", cwd=folder)
    openssl("pkey", "-in", "signer.key", "-aes256", "-passout", "pass:" + PASSWORD, "-out",
            "signer-locked.key", cwd=folder)
    with open(os.path.join(folder, "tsa-serial"), "w") as f:
        f.write("01\n")
    with open(os.path.join(folder, "tsa.cnf"), "w") as f:
        f.write("""[tsa]
default_tsa = test_tsa
[test_tsa]
serial = {0}/tsa-serial
signer_cert = {0}/tsa.pem
certs = {0}/ca.pem
signer_key = {0}/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
""".format(folder))


class TimeStamps(http.server.BaseHTTPRequestHandler):
    """An RFC 3161 time-stamp server: each POSTed request answered by openssl ts."""

    def log_message(self, *args):
        pass

    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        folder = self.server.folder
        with tempfile.TemporaryDirectory(dir=folder) as work:
            with open(os.path.join(work, "query.tsq"), "wb") as f:
                f.write(query)
            made = subprocess.run(
                ["openssl", "ts", "-reply", "-config", os.path.join(folder, "tsa.cnf"),
                 "-queryfile", "query.tsq", "-out", "reply.tsr"], cwd=work, capture_output=True)
            reply = b""
            if made.returncode == 0:
                with open(os.path.join(work, "reply.tsr"), "rb") as f:
                    reply = f.read()
        self.send_response(200 if reply else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)


def verify(path, folder):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", os.path.join(folder, "ca.pem"),
                           "-TSA-CAfile", os.path.join(folder, "ca.pem"), "-in", path],
                          capture_output=True, text=True)


def change_a_byte(path):
    """Flips one byte of what the signature covers: in the .exe its code, in the MSI its
    embedded cabinet (the installed files)."""
    with open(path, "r+b") as f:
        data = f.read()
        at = data.index(b"MSCF") + 200 if path.endswith(".msi") else 0x1000
        f.seek(at)
        f.write(bytes([data[at] ^ 0x01]))


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(dir=os.path.dirname(os.environ.get("NPQ_WINE_PREFIX",
                                                                          tempfile.gettempdir())))
        make_authority(cls.folder)
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TimeStamps)
        cls.server.folder = cls.folder
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.tsa_url = "http://127.0.0.1:%d/" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        shutil.rmtree(cls.folder)

    def setUp(self):
        self.files = {}
        for source in (HOST, MSI):
            copy = os.path.join(self.folder, "copy-" + os.path.basename(source))
            shutil.copyfile(source, copy)
            self.files[os.path.splitext(source)[1]] = copy

    def sign(self, path, **variables):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("NPQ_SIGN_")}
        environment.update(variables)
        return subprocess.run([SIGN, path, "https://npquendral.example/help"], env=environment,
                              capture_output=True, text=True)

    def signer(self, key="signer.key", **more):
        variables = dict(NPQ_SIGN_CERT=os.path.join(self.folder, "signer.pem"),
                         NPQ_SIGN_KEY=os.path.join(self.folder, key),
                         NPQ_SIGN_TIMESTAMP_URL=self.tsa_url)
        variables.update(more)
        return variables

    def test_signed_with_a_time_stamp_and_verified(self):
        cases = [("a key without a password", self.signer()),
                 ("a key with its password", self.signer("signer-locked.key",
                                                         NPQ_SIGN_PASSWORD=PASSWORD))]
        for name, variables in cases:
            for kind, path in self.files.items():
                with self.subTest(name, file=kind):
                    shutil.copyfile(HOST if kind == ".exe" else MSI, path)
                    signing = self.sign(path, **variables)
                    self.assertEqual(signing.returncode, 0, signing.stderr)
                    checked = verify(path, self.folder)
                    self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                    self.assertRegex(checked.stdout, r"Message digest algorithm +: SHA256")
                    self.assertIn("Timestamp Server Signature verification: ok", checked.stdout)
                    self.assertIn("Subject: /CN=npquendral test signer", checked.stdout)
                    self.assertIn("Signature verification: ok", checked.stdout)

                    change_a_byte(path)
                    self.assertNotEqual(verify(path, self.folder).returncode, 0,
                                        "a changed byte fails verification")

    def test_a_signed_host_still_runs(self):
        path = self.files[".exe"]
        self.assertEqual(self.sign(path, **self.signer()).returncode, 0)
        answers, status = host_test.run_host(host_test.call(1, "GetVersion"),
                                             ["wine", path, host_test.CHROME_ORIGIN], finals=1)
        self.assertEqual(answers, [{"id": 1, "result": 258}])
        self.assertEqual(status, 0)

    def test_without_a_certificate_nothing_is_signed(self):
        path = self.files[".msi"]
        self.assertEqual(self.sign(path).returncode, 0)
        self.assertEqual(read(path), read(MSI))

    def test_what_stops_the_signing_leaves_the_file_as_it_was(self):
        cases = [
            ("no key", self.signer(NPQ_SIGN_KEY=""), "NPQ_SIGN_KEY"),
            ("no time-stamp server", self.signer(NPQ_SIGN_TIMESTAMP_URL=""),
             "NPQ_SIGN_TIMESTAMP_URL"),
            ("the wrong password", self.signer("signer-locked.key", NPQ_SIGN_PASSWORD="wrong"),
             "could not sign"),
            ("a time-stamp server that does not answer",
             self.signer(NPQ_SIGN_TIMESTAMP_URL="http://127.0.0.1:9/"), "could not sign"),
        ]
        for name, variables, told in cases:
            for kind, path in self.files.items():
                with self.subTest(name, file=kind):
                    before = sorted(os.listdir(self.folder))
                    signing = self.sign(path, **variables)
                    self.assertNotEqual(signing.returncode, 0)
                    self.assertIn(told, signing.stderr)
                    self.assertEqual(read(path), read(HOST if kind == ".exe" else MSI))
                    self.assertEqual(sorted(os.listdir(self.folder)), before,
                                     "no file left beside it")


if __name__ == "__main__":
    HOST, MSI = os.path.abspath(sys.argv.pop(1)), os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
