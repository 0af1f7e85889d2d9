#!/usr/bin/env python3
"""npquendral-host.exe as a browser on Windows runs it, under wine: framed messages on its
standard input, answers on its standard output, the unit a wine drive labelled QUENDRAL and
the images from the loopback servers of servers.py. Run by tests/windows/wine-run --unix,
which lays out the prefix, the drives and the servers:

  host_test.py HOST.exe LAUNCH.exe [unittest arguments, e.g. -k NoUnit]

LAUNCH.exe (launch.cpp) starts a command line exactly as Chrome writes it.

Each test class needs the drives its docstring names (ctest gives each its own run).
"""
import json
import os
import re
import struct
import subprocess
import sys
import threading
import time
import unittest

HOST = ""
LAUNCH = ""
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PREFIX = os.environ.get("NPQ_WINE_PREFIX", "")
LOG = os.path.join(PREFIX, "drive_c", "Temp", "log1.txt")
CHROME_ORIGIN = "chrome-extension://gocddhokeeibdhdnogejjjfnfhhmaajd/"
# What a file being written is called until it is whole.
PARTIAL = ".quendral-part"
# The files wine keeps at a drive's root to tell its label and serial number.
WINE_FILES = {".windows-label", ".windows-serial"}


def frame(message):
    data = message if isinstance(message, bytes) else json.dumps(message).encode()
    return struct.pack("<I", len(data)) + data


def call(id, method, **fields):
    return frame(dict(id=id, method=method, **fields))


def run_host(data, command=None, finals=0, close_after=0, on_answer=None, timeout=60):
    """Runs the host with data on its stdin and returns (answers, exit status). Its stdin
    stays open, as a browser keeps its port open, until finals answers that end a call (a
    result or an error) have come, or close_after seconds have passed since data was
    written: a host whose stdin ends takes it that the page left."""
    command = command or ["wine", HOST, CHROME_ORIGIN]
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    enough = threading.Event()

    def feed():
        try:
            process.stdin.write(data)
            process.stdin.flush()
            enough.wait(close_after if close_after else timeout)
            process.stdin.close()
        except OSError:
            pass

    writer = threading.Thread(target=feed)
    writer.start()
    answers = []
    ended = 0
    while True:
        head = process.stdout.read(4)
        if not head:
            break
        assert len(head) == 4, "every answer is framed whole"
        (length,) = struct.unpack("<I", head)
        body = process.stdout.read(length)
        assert len(body) == length, "every answer is framed whole"
        answers.append(json.loads(body))
        if on_answer:
            on_answer(answers[-1])
        if "result" in answers[-1] or "error" in answers[-1]:
            ended += 1
            if ended >= finals and not close_after:
                enough.set()
    enough.set()
    writer.join()
    process.stdout.close()
    return answers, process.wait(timeout=timeout)


def drive(letter):
    return os.environ["NPQ_DRIVE_" + letter]


def files_below(folder):
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            if name not in WINE_FILES:
                found.append(os.path.relpath(os.path.join(root, name), folder))
    return sorted(found)


def clear_unit(folder):
    for entry in os.listdir(folder):
        if entry in WINE_FILES or entry == "SYS":
            continue
        subprocess.run(["rm", "-rf", os.path.join(folder, entry)], check=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def log_lines():
    return read(LOG).decode(errors="replace").split("\n")[:-1]


def url(kind, target):
    ports = {"http": "NPQ_HTTP_PORT", "https": "NPQ_HTTPS_PORT",
             "untrusted": "NPQ_UNTRUSTED_PORT"}
    scheme = "http" if kind == "http" else "https"
    return "%s://localhost:%s%s" % (scheme, os.environ[ports[kind]], target)


class CompassUnit(unittest.TestCase):
    """Drives: R: a compass unit."""

    def setUp(self):
        self.unit = drive("r")
        clear_unit(self.unit)

    def gpx_files(self):
        return [f for f in files_below(self.unit) if f.startswith("Geocaches")]

    def test_the_three_answers(self):
        cases = [
            ("version", call(1, "GetVersion"), {"id": 1, "result": 258}, 0),
            ("version with an argument", call(2, "GetVersion", args=[1]),
             {"id": 2, "result": None}, 0),
            ("unit attached", call(3, "IsDeviceAvailable", args=["ignored", {}]),
             {"id": 3, "result": 0}, 0),
            ("one text", call(4, "DownloadGeocache", text="<gpx/>"), {"id": 4, "result": 0}, 1),
            ("the text as the one argument", call(5, "DownloadGeocache", args=["<gpx/>"]),
             {"id": 5, "result": 0}, 1),
            ("an empty text", call(6, "DownloadGeocache", text=""), {"id": 6, "result": 1}, 0),
            ("a number for the text", call(7, "DownloadGeocache", args=[5]),
             {"id": 7, "result": 1}, 0),
        ]
        for name, data, answer, files in cases:
            with self.subTest(name):
                clear_unit(self.unit)
                answers, status = run_host(data, finals=1)
                self.assertEqual(answers, [answer])
                self.assertEqual(status, 0)
                self.assertEqual(len(self.gpx_files()), files)

    def test_the_extension_lists_and_removes_geocaches(self):
        # The unit's files as the Windows side reads them (no link followed, the time of
        # writing in seconds since 1970), one of ours removed with its picture, and a transfer
        # that replaces an earlier copy of its geocaches.
        ours = "geocache20261112_1020304.gpx"
        text = ("<gpx><wpt><name>GC1ABCD</name><groundspeak:cache><groundspeak:name>One"
                "</groundspeak:name>&quot;1_1.jpg&quot;</groundspeak:cache></wpt></gpx>")
        os.makedirs(os.path.join(self.unit, "Geocaches"))
        os.makedirs(os.path.join(self.unit, "Images", "geocaches"))
        with open(os.path.join(self.unit, "Images", "geocaches", "1_1.jpg"), "wb") as f:
            f.write(b"12345")
        for name in (ours, "MyFinds.gpx"):
            with open(os.path.join(self.unit, "Geocaches", name), "w") as f:
                f.write(text)
        os.utime(os.path.join(self.unit, "Geocaches", ours), (1700000000, 1700000000))
        os.utime(os.path.join(self.unit, "Geocaches", "MyFinds.gpx"), (1600000000, 1600000000))
        answers, _ = run_host(call(1, "ListUnit"), finals=1)
        listing = answers[0]["result"]
        self.assertTrue(listing["attached"])
        self.assertTrue(listing["complete"])
        self.assertEqual([(f["name"], f["ours"], f["written"], f["bytes"], f["pictures"],
                           f["picture_bytes"], f["caches"]) for f in listing["files"]],
                         [(ours, True, 1700000000, len(text), 1, 5, 1),
                          ("MyFinds.gpx", False, 1600000000, len(text), 1, 5, 1)])
        answers, _ = run_host(call(2, "RemoveFromUnit", name=ours) +
                              call(3, "RemoveFromUnit", name="MyFinds.gpx"), finals=2)
        self.assertEqual(answers, [
            {"id": 2, "result": {"outcome": "done", "removed": 1, "pictures": 0, "refused": 0,
                                 "failed": 0}},
            {"id": 3, "result": {"outcome": "done", "removed": 0, "pictures": 0, "refused": 1,
                                 "failed": 0}}])
        self.assertEqual(self.gpx_files(), ["Geocaches/MyFinds.gpx"])
        # The picture stays: the foreign file references it too. A transfer of the same
        # geocache that asks for it replaces an earlier copy of ours, never a foreign file.
        with open(os.path.join(self.unit, "Geocaches", ours), "w") as f:
            f.write(text)
        os.utime(os.path.join(self.unit, "Geocaches", ours), (1700000000, 1700000000))
        answers, _ = run_host(call(4, "DownloadGeocache", text=text, replace_earlier=True),
                              finals=1)
        self.assertEqual(answers, [{"id": 4, "result": 0}])
        gpx = self.gpx_files()
        self.assertEqual(len(gpx), 2)
        self.assertIn("Geocaches/MyFinds.gpx", gpx)
        self.assertNotIn("Geocaches/" + ours, gpx)

    def test_framing_is_binary_safe(self):
        # Lengths whose bytes are CR, LF and the DOS end-of-file byte, which a stream in text
        # mode would turn or stop at; and those bytes inside the text.
        text = "<gpx>\r\nline\n\x1a end\r\n</gpx>"
        data = b""
        for id, length in enumerate((0x0A0D, 0x0D0A, 0x1A1A, 0x0A1A), start=1):
            body = json.dumps({"id": id, "method": "GetVersion"}).encode()
            data += frame(body[:-1] + b" " * (length - len(body)) + b"}")
        data += call(9, "DownloadGeocache", text=text)
        answers, status = run_host(data, finals=5)
        self.assertEqual(answers, [{"id": i, "result": 258} for i in range(1, 5)] +
                         [{"id": 9, "result": 0}])
        self.assertEqual(status, 0)
        [gpx] = self.gpx_files()
        self.assertEqual(read(os.path.join(self.unit, gpx)), text.encode())

    def test_a_text_in_pieces_is_joined(self):
        data = (call(1, "DownloadGeocache", text="<gpx>one ", more=True) +
                call(1, "DownloadGeocache", text="two ", more=True) +
                call(1, "DownloadGeocache", text="three</gpx>"))
        answers, _ = run_host(data, finals=1)
        self.assertEqual(answers, [{"id": 1, "result": 0}])
        [gpx] = self.gpx_files()
        self.assertEqual(read(os.path.join(self.unit, gpx)), b"<gpx>one two three</gpx>")
        # The unit's root stands where /volumes/QUENDRAL/ stands elsewhere, and the paths are
        # in Windows' own form.
        self.assertEqual(log_lines(), [
            "hostConnect", "hostInvoke", "ID_DOWNLOAD_GEOCACHE_METHOD", "downloadGeocache",
            "isDeviceAvailabe", "R:\\", "Folders created", "R:\\" + gpx.replace("/", "\\"),
            "hostDisconnect"])

    def test_stdin_closed_mid_text_leaves_nothing(self):
        data = call(1, "DownloadGeocache", text="<gpx>" + "x" * 200000, more=True)
        answers, _ = run_host(data, close_after=1.0)
        self.assertEqual(answers, [])
        self.assertEqual(files_below(self.unit), ["SYS/USBTRANS/UNIT_ID.DAT"])

    def test_started_the_way_chrome_starts_it(self):
        windows_host = subprocess.run(["winepath", "-w", HOST], capture_output=True, text=True,
                                      check=True).stdout.strip()
        command = ["wine", LAUNCH, 'C:\\windows\\system32\\cmd.exe /d /s /c ""%s" %s '
                   '--parent-window=0"' % (windows_host, CHROME_ORIGIN)]
        answers, status = run_host(call(1, "GetVersion") + call(2, "IsDeviceAvailable"), command,
                                   finals=2)
        self.assertEqual(answers, [{"id": 1, "result": 258}, {"id": 2, "result": 0}])
        self.assertEqual(status, 0)

    def test_bad_input_gets_an_error_or_an_end(self):
        # The reading of messages is the same code everywhere; what differs here is how
        # stdin ends and how the pieces of a call meet the Windows files.
        then = call(99, "GetVersion")
        version = {"id": 99, "result": 258}
        first = call(5, "DownloadGeocache", text="<gpx>first ", more=True)
        last = call(5, "DownloadGeocache", text="last</gpx>")
        cases = [
            ("not JSON", frame(b'{"id":1,') + then, [{"error": "not a JSON object"}, version], 0),
            ("no id", frame(b'{"method":"GetVersion"}') + then,
             [{"error": "no integer id"}, version], 0),
            ("an unknown method", call(2, "getversion") + then,
             [{"id": 2, "error": "unknown method"}, version], 0),
            ("a middle piece that is no UTF-8",
             first + frame(b'{"id":5,"method":"DownloadGeocache","text":"\xff","more":true}') +
             last + then,
             [{"id": 5, "error": "a message that could not be read came while the text was "
                                 "coming"}, {"error": "not a JSON object"}, version], 0),
            ("the last piece of a call that was broken off", first + call(8, "GetVersion") + last +
             then,
             [{"id": 5, "error": "the text of another call is still coming"},
              {"id": 8, "error": "the text of another call was still coming"}, version], 0),
            ("a message over the limit", struct.pack("<I", (8 << 20) + 1) + then,
             [{"error": "a message longer than 8 MiB: the stream cannot be followed"}], 1),
            ("stdin ends inside a length", b"\x10\x00", [], 1),
            ("stdin ends inside a message", call(1, "GetVersion")[:12], [], 1),
        ]
        for name, data, expected, status in cases:
            with self.subTest(name):
                answers, code = run_host(data, finals=len(expected),
                                         close_after=0 if expected else 0.5)
                self.assertEqual(answers, expected)
                self.assertEqual(code, status)
                self.assertEqual(self.gpx_files(), [])

    def test_a_real_pocket_query_over_http_and_https(self):
        # The real pocket query with its image addresses pointed at the loopback servers: HTTP
        # and HTTPS in turn, the third one missing, the fourth on a server nobody vouches for.
        with open(os.path.join(TOP, "tests/data/gpx/29-caches-images-in-quot-entities-and-cdata.gpx"),
                  encoding="utf-8", newline="") as f:
            text = f.read()
        fetched, kept = [], []

        def point(match):
            head, target, tail = match.group(1), match.group(3), match.group(4)
            n = len(fetched) + len(kept) + 1
            if n == 3:
                kept.append(url("http", "/missing" + target))
                return head + kept[-1] + tail
            if n == 4:
                kept.append(url("untrusted", "/images" + target))
                return head + kept[-1] + tail
            fetched.append(url("http" if n % 2 else "https", "/images" + target))
            return head + fetched[-1] + tail

        text = re.sub(r'(src\s*=\s*(&quot;|"))https?://[^/"&]+([^"&]*)(\2)', point, text)
        self.assertGreater(len(fetched), 250)
        answers, _ = run_host(call(7, "DownloadGeocache", text=text), finals=1, timeout=300)
        self.assertEqual(answers[-1], {"id": 7, "result": 0})
        total = len(fetched) + len(kept)
        # One report after each image at least (more while bytes arrive), then the final counts.
        progress = [a["progress"] for a in answers[:-1]]
        done = [p["images_done"] for p in progress]
        self.assertEqual(done, sorted(done))
        self.assertEqual(sorted(set(done) - {0}), list(range(1, total + 1)))
        self.assertEqual(progress[-1]["images_total"], total)
        self.assertEqual(progress[-1]["images_stored"], len(fetched))
        self.assertEqual(progress[-1]["images_kept"], len(kept))
        self.assertEqual(progress[-1]["images_full"], 0)

        # The written file is the repaired text with each fetched address replaced by the name
        # of its file, byte for byte, line ends and all.
        [gpx] = self.gpx_files()
        written = read(os.path.join(self.unit, gpx)).decode("utf-8")
        repaired = text.replace("&amp;lt", "&lt").replace("&amp;gt", "&gt")
        pieces = re.split("(%s)" % "|".join(map(re.escape, set(fetched))), repaired)
        pattern = "".join(r"([0-9_]+\.[a-z]+)" if i % 2 else re.escape(piece)
                          for i, piece in enumerate(pieces))
        names = re.fullmatch(pattern, written, re.S)
        self.assertIsNotNone(names, "the written GPX is the repaired text, relinked")
        folder = os.path.join(self.unit, "Images", "geocaches")
        for name, address in zip(names.groups(), pieces[1::2]):
            target = address.split("/", 3)[3]
            self.assertEqual(read(os.path.join(folder, name)), b"image /" + target.encode())
        log = "\n".join(log_lines())
        self.assertIn("Error: type=2, code=404", log)
        self.assertTrue("Error: type=1, code=35" in log or "Error: type=1, code=60" in log)

    def test_everything_is_flushed_before_the_answer(self):
        notes = os.environ.get("NPQ_FLUSH_NOTES")
        if not notes:
            self.skipTest("run without the flush spy")
        open(notes, "w").close()
        gpx = "<gpx>%s</gpx>" % "".join('<img src="%s"/>' % url("http", "/bytes/%d.png" % n)
                                        for n in (300, 400))
        seen = {}

        def note_flushes(answer):
            if "result" in answer:
                seen["flushed"] = read(notes).decode().split("\n")

        answers, _ = run_host(call(1, "DownloadGeocache", text=gpx), finals=1,
                              on_answer=note_flushes)
        self.assertEqual(answers[-1], {"id": 1, "result": 0})
        # Each file flushed (under the name it had while written), then each folder with the
        # names made in it.
        flushed = seen["flushed"]
        for name in files_below(self.unit):
            if name.startswith("SYS"):
                continue
            path = os.path.join(self.unit, name)
            folder = os.path.dirname(path)
            at = max(i for i, p in enumerate(flushed) if p in (path, path + PARTIAL))
            self.assertIn(folder, flushed[at + 1:], "%s flushed after %s" % (folder, name))


    def test_a_unit_pulled_out_keeps_nothing_of_the_call(self):
        # The drive goes while the second image is held back (its folder moved away, as a
        # pulled unit's letter leads nowhere), and comes back; the next transfer finds what
        # the broken-off call left and removes it.
        gpx = '<gpx><img src="%s"/><img src="%s"/></gpx>' % (
            url("http", "/bytes/300.png"), url("http", "/slow/3000.png"))
        pulled = self.unit + ".pulled"

        # Once, at the first image's report: the second image's bytes may be reported too.
        def pull(answer):
            if answer.get("progress", {}).get("images_done") == 1 and not os.path.exists(pulled):
                os.rename(self.unit, pulled)

        try:
            answers, _ = run_host(call(1, "DownloadGeocache", text=gpx), finals=1,
                                  on_answer=pull)
        finally:
            if os.path.exists(pulled):
                os.rename(pulled, self.unit)
        self.assertEqual(answers[-1], {"id": 1, "result": 1})
        self.assertTrue(all(name.endswith(PARTIAL) for name in files_below(self.unit)
                            if not name.startswith("SYS")), files_below(self.unit))
        answers, _ = run_host(call(2, "DownloadGeocache", text="<gpx/>"), finals=1)
        self.assertEqual(answers, [{"id": 2, "result": 0}])
        left = [name for name in files_below(self.unit) if not name.startswith("SYS")]
        self.assertEqual(len(left), 1, left)
        self.assertTrue(left[0].startswith("Geocaches/geocache"), left)

    def test_a_flush_that_fails_is_a_failed_write(self):
        switch = os.environ.get("NPQ_FLUSH_FAILS")
        if not switch:
            self.skipTest("run without the flush spy")
        open(switch, "w").close()
        try:
            answers, _ = run_host(call(1, "DownloadGeocache", text="<gpx>a geocache</gpx>"),
                                  finals=1)
        finally:
            os.remove(switch)
        self.assertEqual(answers, [{"id": 1, "result": 1}])
        self.assertEqual(self.gpx_files(), [], "no file the page thinks is not there")


class HostProcess:
    """A host kept running, as a browser keeps a tab's port open, given one call at a time."""

    def __init__(self):
        self.process = subprocess.Popen(["wine", HOST, CHROME_ORIGIN], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def send(self, data):
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def final(self):
        """The answer that ends the call (progress is passed over); None when the host ended."""
        while True:
            head = self.process.stdout.read(4)
            if len(head) < 4:
                return None
            (length,) = struct.unpack("<I", head)
            answer = json.loads(self.process.stdout.read(length))
            if "progress" not in answer:
                return answer

    def close(self):
        self.process.stdin.close()
        self.process.stdout.close()
        self.process.wait(timeout=60)


class TransfersAtOnce(unittest.TestCase):
    """Drives: R: a compass unit, which each round empties of all but its identification file.

    Several tabs sending at once: six hosts, each up and past its first call, are sent a
    geocache each at the same moment, on a unit that has none of the transfer's folders yet."""

    HOSTS = 6
    ROUNDS = 24

    def test_every_one_lands_on_a_fresh_unit(self):
        unit = drive("r")
        hosts = [HostProcess() for _ in range(self.HOSTS)]
        try:
            for host in hosts:
                host.send(call(0, "GetVersion"))
            for host in hosts:
                self.assertEqual(host.final(), {"id": 0, "result": 258})
            for n in range(1, self.ROUNDS + 1):
                clear_unit(unit)
                open(LOG, "wb").close()
                texts = ["<gpx><wpt><name>round %d, host %d</name></wpt></gpx>" % (n, k)
                         for k in range(self.HOSTS)]
                for host, text in zip(hosts, texts):
                    host.send(call(n, "DownloadGeocache", text=text))
                answers = [host.final() for host in hosts]
                files = files_below(unit)
                landed = sorted(read(os.path.join(unit, f)).decode() for f in files
                                if f.endswith(".gpx"))
                others = [f for f in files if not f.endswith(".gpx") and not f.startswith("SYS")]
                told = "round %d; the log:\n%s" % (n, "\n".join(log_lines()))
                self.assertEqual(answers, [{"id": n, "result": 0}] * self.HOSTS, told)
                self.assertEqual(landed, sorted(texts), told)
                self.assertEqual(others, [], told)
        finally:
            for host in hosts:
                host.close()


class NoTemp(unittest.TestCase):
    """Drives: R: a compass unit; no \\Temp folder on the system drive."""

    def test_the_log_folder_is_never_created(self):
        answers, _ = run_host(call(1, "IsDeviceAvailable"), finals=1)
        self.assertEqual(answers, [{"id": 1, "result": 0}])
        self.assertFalse(os.path.exists(os.path.dirname(LOG)))


class NoUnit(unittest.TestCase):
    """Drives: Q: a unit's files on a drive labelled OTHER, R: labelled QUENDRAL but without
    the identification file."""

    def test_no_labelled_drive_with_the_file_answers_1(self):
        answers, _ = run_host(call(1, "IsDeviceAvailable") +
                              call(2, "DownloadGeocache", text="<gpx/>"), finals=2)
        self.assertEqual(answers, [{"id": 1, "result": 1},
                                   {"id": 2, "result": 1, "reason": "no-unit"}])
        self.assertEqual(files_below(drive("q")), ["SYS/USBTRANS/UNIT_ID.DAT"])
        self.assertEqual(files_below(drive("r")), [])


class SecondDrive(unittest.TestCase):
    """Drives: R: labelled QUENDRAL without the identification file, S: a touch unit."""

    def test_the_drive_with_the_file_is_the_unit(self):
        answers, _ = run_host(call(1, "DownloadGeocache", text="<gpx/>"), finals=1)
        self.assertEqual(answers, [{"id": 1, "result": 0}])
        self.assertEqual(files_below(drive("r")), [])
        self.assertEqual(len([f for f in files_below(drive("s")) if f.startswith("Geocaches")]), 1)
        self.assertIn("S:\\", log_lines())


if __name__ == "__main__":
    HOST = sys.argv.pop(1)
    LAUNCH = sys.argv.pop(1)
    result = unittest.main(verbosity=2, exit=False).result
    # A -k that matches nothing (a class misspelt or renamed) must not pass.
    if result.testsRun == 0:
        sys.exit(f"{sys.argv[0]}: the selection holds no test")
    sys.exit(not result.wasSuccessful())
