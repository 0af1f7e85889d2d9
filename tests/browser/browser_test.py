"""The plug-in in a real browser engine.

QtWebKit loads pages from nginx on loopback (HTTP and HTTPS) and the page's script calls the
plug-in; the tests assert what the script sees and what lands on the simulated unit. Runs
inside scripts/sandbox (see tests/browser/run), where /volumes and /Temp are private.
"""

import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest

from PyQt5.QtCore import QEventLoop, QTimer, QUrl
from PyQt5.QtWebKit import QWebSettings
from PyQt5.QtWebKitWidgets import QWebView
from PyQt5.QtWidgets import QApplication

UNIT = "/volumes/QUENDRAL"
ID_FILE = UNIT + "/SYS/USBTRANS/UNIT_ID.DAT"
LOG = "/Temp/log1.txt"
MIME_TYPE = "application/x-quendral-geocache"
IMAGE_NAME = r"\d+_\d+\.(?:gif|png|bmp|jpg)"
SAMPLES = {"gif": "route.gif", "png": "compass.png", "bmp": "stage.bmp", "jpg": "logbook.jpg"}

options = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


def log_lines():
    return read(LOG, "r").splitlines() if os.path.exists(LOG) else []


def lay_out_unit(code):
    """A unit with the given type code and nothing else on it; None: no unit at all."""
    for entry in os.listdir(UNIT):
        path = os.path.join(UNIT, entry)
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    if code is not None:
        os.makedirs(os.path.dirname(ID_FILE))
        with open(ID_FILE, "w") as f:
            f.write("QUENDRAL USB transfer\r\nUnit ID=%s\r\n" % code)


def files_below(folder):
    found = []
    for root, _, names in os.walk(folder):
        found += [os.path.join(root, n) for n in names]
    return sorted(found)


class Nginx:
    """nginx with a configuration, prefix and ports of its own, serving site/."""

    def __init__(self, work, certs):
        self.prefix = os.path.join(work, "nginx")
        self.site = os.path.join(work, "site")
        os.makedirs(os.path.join(self.prefix, "logs"))
        os.makedirs(self.site)
        self.http, self.https, self.untrusted = free_port(), free_port(), free_port()
        samples = "".join(
            "    location ~* \\.%s$ { rewrite ^ /images/%s break; }\n" % (ext, name)
            for ext, name in SAMPLES.items())
        server_body = """
    root %(site)s;
    location ^~ /missing/ { return 404 "<html><body>gone</body></html>"; }
    location = /redirect.png { return 302 /images/compass.png; }
    location ^~ /images/ { }
%(samples)s""" % {"site": self.site, "samples": samples}
        conf = """
daemon off;
master_process off;
error_log %(prefix)s/logs/error.log;
pid %(prefix)s/nginx.pid;
events { worker_connections 64; }
http {
  access_log %(prefix)s/logs/access.log;
  client_body_temp_path %(prefix)s/body;
  proxy_temp_path %(prefix)s/proxy;
  fastcgi_temp_path %(prefix)s/fastcgi;
  uwsgi_temp_path %(prefix)s/uwsgi;
  scgi_temp_path %(prefix)s/scgi;
  types { text/html html; application/gpx+xml gpx; image/gif gif; image/png png;
          image/bmp bmp; image/jpeg jpg jpeg; }
  server { listen 127.0.0.1:%(http)d; %(body)s }
  server { listen 127.0.0.1:%(https)d ssl;
           ssl_certificate %(certs)s/server.pem; ssl_certificate_key %(certs)s/server.key;
           %(body)s }
  server { listen 127.0.0.1:%(untrusted)d ssl;
           ssl_certificate %(certs)s/untrusted.pem; ssl_certificate_key %(certs)s/untrusted.key;
           %(body)s }
}
""" % {"prefix": self.prefix, "http": self.http, "https": self.https,
       "untrusted": self.untrusted, "certs": certs, "body": server_body}
        self.conf = os.path.join(self.prefix, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.process = subprocess.Popen(["nginx", "-p", self.prefix, "-c", self.conf])
        deadline = time.time() + 10
        while not self._listening():
            if self.process.poll() is not None or time.time() > deadline:
                raise RuntimeError("nginx did not start: " +
                                   read(os.path.join(self.prefix, "logs/error.log"), "r"))
            time.sleep(0.05)

    def _listening(self):
        try:
            for port in (self.http, self.https, self.untrusted):
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def url(self, path, scheme="http"):
        port = {"http": self.http, "https": self.https, "untrusted": self.untrusted}[scheme]
        return "%s://127.0.0.1:%d%s" % ("http" if scheme == "http" else "https", port, path)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


class Browser:
    """One QtWebKit view with plug-ins on; loads pages and runs their script."""

    def __init__(self):
        self.app = QApplication([sys.argv[0]])
        settings = QWebSettings.globalSettings()
        settings.setAttribute(QWebSettings.PluginsEnabled, True)
        settings.setAttribute(QWebSettings.JavascriptEnabled, True)
        self.view = QWebView()
        self.view.resize(760, 440)
        self.view.show()

    def load(self, url):
        loop = QEventLoop()
        outcome = []
        self.view.loadFinished.connect(lambda ok: (outcome.append(ok), loop.quit()))
        QTimer.singleShot(20000, loop.quit)
        self.view.load(QUrl(url))
        loop.exec_()
        self.view.loadFinished.disconnect()
        if outcome != [True]:
            raise AssertionError("the page did not load: " + url)

    def js(self, script):
        return self.view.page().mainFrame().evaluateJavaScript(script)

    def wait_for(self, script, seconds=60):
        deadline = time.time() + seconds
        while time.time() < deadline:
            self.app.processEvents(QEventLoop.AllEvents, 50)
            if self.js(script):
                return True
        return False

    def screenshot(self, path):
        self.view.grab().save(path)


class InTheBrowser(unittest.TestCase):
    """The test names are numbered: a unit seen as touch stays touch for the process."""

    @classmethod
    def setUpClass(cls):
        cls.nginx = Nginx(options.work, options.certs)
        cls.site = cls.nginx.site
        shutil.copytree(os.path.join(options.examples, "images"), os.path.join(cls.site, "images"))
        shutil.copy(os.path.join(options.examples, "send-to-unit.html"), cls.site)
        shutil.copy(os.path.join(options.examples, "quendral.js"), cls.site)
        example = read(os.path.join(options.examples, "geocache.gpx"))
        with open(os.path.join(cls.site, "geocache.gpx"), "wb") as f:
            f.write(example.replace(b"http://127.0.0.1:8765/",
                                    cls.nginx.url("/").encode()))
        with open(os.path.join(cls.site, "embed.html"), "w") as f:
            f.write('<html><body><object id="unit" type="%s" width="1" height="1"></object>'
                    '</body></html>' % MIME_TYPE)
        with open(os.path.join(cls.site, "two.html"), "w") as f:
            f.write('<html><body><object id="first" type="%s" width="1" height="1"></object>'
                    '<object id="second" type="%s" width="1" height="1"></object>'
                    '</body></html>' % (MIME_TYPE, MIME_TYPE))
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.nginx.stop()

    def embed(self):
        self.browser.load(self.nginx.url("/embed.html"))
        self.assertTrue(self.browser.js("typeof document.getElementById('unit').GetVersion"
                                        " === 'function'"),
                        "the browser did not load the plug-in")

    def call(self, script):
        return self.browser.js("(function (unit) { return %s; })"
                               "(document.getElementById('unit'))" % script)

    def example_page(self):
        """The example page, once its library has reached the plug-in."""
        self.browser.load(self.nginx.url("/send-to-unit.html"))
        self.assertTrue(self.browser.wait_for("quendral.state.version !== null", 10),
                        self.browser.js("quendral.state.error"))

    def answer_of(self, script):
        """What the example page's call answers, once its Promise has settled."""
        self.browser.js("quendral.state.last = null; %s; true" % script)
        self.assertTrue(self.browser.wait_for("quendral.state.last !== null"))
        return self.browser.js("quendral.state.last.answer")

    def test_1_plugin_is_known_and_answers_its_version(self):
        self.example_page()
        self.assertTrue(self.browser.js("!!navigator.mimeTypes['%s'].enabledPlugin" % MIME_TYPE))
        self.assertEqual(self.browser.js("document.getElementById('unit').GetVersion()"), 258)
        self.assertEqual(self.browser.js("quendral.state.via"), "plug-in")
        self.assertEqual(self.browser.js("document.getElementById('plugin-info').textContent"),
                         "QUENDRAL plug-in, version 258.")

    def test_2_unit_attached_or_not(self):
        self.example_page()
        for code, answer in ((None, 1), ("147", 0), ("152", 1)):
            lay_out_unit(code)
            self.assertEqual(self.answer_of("quendral.checkUnit()"), answer, code)
        lay_out_unit(None)
        self.assertIn("No unit found", self.browser.js("document.getElementById('status')"
                                                       ".textContent"))

    def test_3_refused_calls_answer_one(self):
        lay_out_unit("147")
        self.embed()
        for script in ("unit.DownloadGeocache()", "unit.DownloadGeocache(5)",
                       "unit.DownloadGeocache(null)", "unit.DownloadGeocache('')"):
            self.assertEqual(self.call(script), 1, script)
        self.assertEqual(log_lines()[-1], "No text passed!")
        self.assertFalse(os.path.exists(UNIT + "/Geocaches"))

    def test_4_debug_status_reads_as_undefined(self):
        self.embed()
        self.assertEqual(self.call("'debugStatus' in unit"), True)
        self.assertEqual(self.call("typeof unit.debugStatus"), "undefined")
        self.assertEqual(log_lines()[-1], "pluginGetProperty")
        self.assertIn("not a function", self.call(
            "(function () { try { unit.getversion(); return 'called'; }"
            " catch (e) { return String(e); } })()"))

    def test_5_second_embedding_empties_the_log(self):
        self.browser.load(self.nginx.url("/two.html"))
        self.assertEqual(log_lines().count("pluginAllocate"), 1)
        self.assertEqual(log_lines()[0], "pluginAllocate")
        self.assertEqual(self.browser.js("document.getElementById('first').GetVersion()"), 258)
        self.assertEqual(self.browser.js("document.getElementById('second').GetVersion()"), 258)
        self.assertEqual(log_lines()[-1], "getVersion - 258")
        self.assertEqual(log_lines().count("getVersion - 258"), 2)

    def transfer_real_geocache(self, code, image_folder):
        """A real pocket of 29 geocaches, its images served over HTTP and HTTPS."""
        lay_out_unit(code)
        text = read(os.path.join(options.testdata, "gpx",
                                 "29-caches-images-in-quot-entities-and-cdata.gpx"))
        schemes = ["http", "https"]
        fetched = []
        counter = [0]

        def to_loopback(match):
            counter[0] += 1
            n = counter[0]
            path = match.group(3).decode("latin-1")
            if n == 3:
                url = self.nginx.url("/missing" + path)
            elif n == 4:
                url = self.nginx.url(path, "untrusted")
            else:
                url = self.nginx.url(path, schemes[n % 2])
                fetched.append(url)
            return match.group(1) + url.encode("latin-1") + match.group(4)

        text = re.sub(rb'(src\s*=\s*(&quot;|"))https?://[^/"&]+([^"&]*)(\2)', to_loopback, text)
        self.assertGreater(len(fetched), 250)
        self.assertTrue(any(u.startswith("https") for u in fetched))
        with open(os.path.join(self.site, "real.gpx"), "wb") as f:
            f.write(text)

        self.embed()
        answer = self.call("(function () { var x = new XMLHttpRequest();"
                           " x.open('GET', 'real.gpx', false); x.send(null);"
                           " return unit.DownloadGeocache(x.responseText); })()")
        self.assertEqual(answer, 0)

        gpx_files = files_below(UNIT + "/Geocaches")
        self.assertEqual(len(gpx_files), 1)
        written = read(gpx_files[0])
        repaired = text.replace(b"&amp;lt", b"&lt").replace(b"&amp;gt", b"&gt")
        # The written file is the repaired text with each fetched address replaced by a
        # local name, byte for byte; every other address is kept.
        pieces = re.split(b"(" + b"|".join(re.escape(u.encode()) for u in set(fetched)) + b")",
                          repaired)
        expected = b""
        for i, piece in enumerate(pieces):
            expected += (b"(" + IMAGE_NAME.encode() + b")") if i % 2 else re.escape(piece)
        match = re.fullmatch(expected, written, re.S)
        self.assertIsNotNone(match, "the written GPX is the repaired text, relinked")
        names = match.groups()
        self.assertEqual(len(names), len(fetched))
        self.assertEqual(len(set(names)), len(names))
        images = files_below(image_folder)
        for name, url in zip(names, fetched):
            ext = name.decode().rsplit(".", 1)[1]
            self.assertEqual(read(os.path.join(image_folder, name.decode())),
                             read(os.path.join(self.site, "images", SAMPLES[ext])), url)
        self.assertIn(self.nginx.url("/missing/").encode(), written)
        self.assertIn(self.nginx.url("/", "untrusted").encode(), written)
        # The image that was missing and the one nobody vouched for left no file.
        self.assertEqual(len(images), len(fetched))

    def test_6_real_geocache_onto_a_compass_unit(self):
        self.transfer_real_geocache("147", UNIT + "/Images/geocaches")

    def test_7_real_geocache_onto_a_touch_unit(self):
        self.transfer_real_geocache("148", UNIT + "/media/images")

    def test_8_example_page_sends_its_geocache(self):
        lay_out_unit("148")
        self.example_page()
        self.assertEqual(self.answer_of("quendral.checkUnit()"), 0)
        self.browser.js("quendral.state.last = null; quendral.fetchAndSend()")
        self.assertTrue(self.browser.wait_for(
            "quendral.state.last && quendral.state.last.method === 'DownloadGeocache'"))
        self.assertEqual(self.browser.js("quendral.state.last.answer"), 0)
        self.assertIn("Done: the geocache is on your unit",
                      self.browser.js("document.getElementById('status').textContent"))
        self.browser.screenshot(os.path.join(options.out, "send-to-unit.png"))
        written = read(files_below(UNIT + "/Geocaches")[0]).decode()
        self.assertEqual(len(re.findall(IMAGE_NAME, written)), 5)
        self.assertIn(self.nginx.url("/images/lost-photo.jpg"), written)

    def test_9_the_plugin_says_it_cannot_cancel(self):
        # The plug-in holds the page while it works: the library says no cancel is possible,
        # and a signal already aborted stops the call before it reaches the unit.
        lay_out_unit("147")
        self.example_page()
        self.browser.js(
            "window.probe = null; Quendral.connect({ element: document.getElementById('unit') })"
            ".then(function (unit) { return unit.DownloadGeocache('<gpx/>', { signal: "
            "{ aborted: true } }).then(function () { window.probe = [unit.canCancel, 'sent']; },"
            " function (error) { window.probe = [unit.canCancel, error.name]; }); }); true")
        self.assertTrue(self.browser.wait_for("window.probe !== null"))
        self.assertEqual(self.browser.js("JSON.stringify(window.probe)"), '[false,"AbortError"]')
        self.assertFalse(os.path.exists(UNIT + "/Geocaches"))


def main():
    global options
    parser = argparse.ArgumentParser()
    for name in ("work", "certs", "examples", "testdata", "out"):
        parser.add_argument("--" + name, required=True)
    options, rest = parser.parse_known_args()
    if not os.path.isdir(UNIT) or not os.path.isdir("/Temp"):
        sys.exit("browser tests: run me inside scripts/sandbox --unit ...")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
