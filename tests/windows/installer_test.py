#!/usr/bin/env python3
"""The two MSIs as a user or an administrator installs them, under wine: the per-user one
without administrator rights, the per-machine one into Program Files with HKLM keys. After
msiexec /i /qn every browser's registry key names a manifest, the manifest names the host
beside it, the host started from there answers, and Apps has one entry with its publisher,
icon, place and help link; after msiexec /x /qn nothing is left. Upgrades replace what is
installed (the MSI of before, whose version 258.0.0 Windows Installer keeps as 2.0.0, and a
rebuild of the same version too), an older version is refused with a message, and a host a
browser is running finishes its transfer while it is replaced or removed. Run by
tests/windows/wine-run --unix, with drive R: a unit and the loopback servers:

  installer_test.py MSI PER_MACHINE_MSI VERSION BUILD_DIR [unittest arguments]

BUILD_DIR holds msi-stage (the files the MSIs install) and npquendral.ico, from which the
tests make the other versions they need as the build makes the MSI.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

import host_test
import servers

MSI = MACHINE_MSI = VERSION = BUILD = ""
TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WORK = os.path.dirname(os.environ.get("NPQ_WINE_PREFIX", "/nonexistent"))
HOST_NAME = "org.quendral.npquendral"
BROWSER_KEYS = {
    "Software\\Google\\Chrome\\NativeMessagingHosts": "allowed_origins",
    "Software\\Microsoft\\Edge\\NativeMessagingHosts": "allowed_origins",
    "Software\\Chromium\\NativeMessagingHosts": "allowed_origins",
    "Software\\Mozilla\\NativeMessagingHosts": "allowed_extensions",
}
PUBLISHER = "The npquendral developers"
HELP_URL = "https://npquendral.example/help"
# The signs of an installation that must all go with it.
UNINSTALL_KEYS = ["HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                  "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"]
PRODUCT_KEYS = ["HKCU\\Software\\Microsoft\\Installer\\Products",
                "HKLM\\Software\\Classes\\Installer\\Products"]
NEWER_INSTALLED = "A newer npquendral is already installed."
# The image of the transfer a running host makes: at the held server's pace, minutes.
IMAGE_SIZE = 8 << 20


def wine(*args, check=True, timeout=120):
    return subprocess.run(["wine", *args], capture_output=True, text=True, timeout=timeout,
                          check=check, stdin=subprocess.DEVNULL)


def reg_values(key):
    """{subkey: {name: value}} of KEY and everything below it ({} when there is no KEY)."""
    query = wine("reg", "query", key, "/s", "/reg:64", check=False)
    found, current = {}, None
    for line in query.stdout.splitlines():
        if line.startswith("HKEY_"):
            current = found.setdefault(line.strip(), {})
        else:
            value = re.match(r"^    (.*?)    REG_\w+(?:    (.*))?$", line)
            if current is not None and value:
                current[value.group(1)] = value.group(2) or ""
    return found if query.returncode == 0 else {}


def default_value(key):
    """The default value of the key, or None when there is no such key."""
    values = reg_values(key)
    if not values:
        return None
    first = values[next(iter(values))]
    return first.get("(Default)", "")


def unix_path(windows_path):
    return subprocess.run(["winepath", "-u", windows_path], capture_output=True, text=True,
                          check=True).stdout.strip()


def windows_path(path):
    return subprocess.run(["winepath", "-w", path], capture_output=True, text=True,
                          check=True).stdout.strip()


def environment(name):
    return wine("cmd", "/c", "echo", "%" + name + "%").stdout.strip()


def msi_property(msi, name):
    table = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True,
                           text=True, check=True).stdout
    for line in table.splitlines():
        key, _, value = line.partition("\t")
        if key == name:
            return value
    return None


def word_count(msi):
    info = subprocess.run(["msiinfo", "suminfo", msi], capture_output=True, text=True,
                          check=True).stdout
    return int(re.search(r"^Source: (\d+)", info, re.M).group(1))


class Scope:
    def __init__(self, name, msi, root, folder, product_name):
        self.name = name
        self.msi = msi
        self.root = root
        self.folder_of = folder
        self.product_name = product_name

    def folder(self):
        return self.folder_of()


def user_folder():
    return os.path.join(unix_path(environment("LOCALAPPDATA")), "Programs", "npquendral")


def machine_folder():
    return os.path.join(unix_path(environment("ProgramFiles")), "npquendral")


def scopes():
    return [Scope("per user", MSI, "HKCU", user_folder, "npquendral"),
            Scope("per machine", MACHINE_MSI, "HKLM", machine_folder, "npquendral (all users)")]


def msiexec(*args):
    """msiexec's result (of which a Unix parent sees the low byte only: 3010, success with a
    restart to finish, is 194)."""
    return wine("msiexec", *args, "/qn", check=False, timeout=180).returncode


def entries(product_name="npquendral"):
    """The entries in Apps of that name: {product code: values}."""
    found = {}
    for key in UNINSTALL_KEYS:
        for subkey, values in reg_values(key).items():
            if values.get("DisplayName") == product_name:
                found[subkey.rsplit("\\", 1)[1]] = values
    return found


def product_icon(product_name):
    for key in PRODUCT_KEYS:
        for values in reg_values(key).values():
            if values.get("ProductName") == product_name and values.get("ProductIcon"):
                return unix_path(values["ProductIcon"])
    return None


def installed_host(scope):
    """The host a browser would start: the file that the manifest its key names names."""
    key = scope.root + "\\" + next(iter(BROWSER_KEYS)) + "\\" + HOST_NAME
    manifest_path = default_value(key)
    if not manifest_path:
        return None
    manifest_file = unix_path(manifest_path)
    with open(manifest_file) as f:
        manifest = json.load(f)
    return os.path.join(os.path.dirname(manifest_file), manifest["path"])


def answers_version(host):
    answers, status = host_test.run_host(host_test.call(1, "GetVersion"),
                                         ["wine", host, host_test.CHROME_ORIGIN], finals=1)
    return answers == [{"id": 1, "result": 258}] and status == 0


def make_msi(name, version, new_host=False):
    """Another build of the per-user MSI, made as the build makes it from its stage: of
    VERSION, and with a host of its own when NEW_HOST (the built one with bytes appended,
    which Windows ignores). Every call makes a new product code, as every build does."""
    folder = os.path.join(WORK, "msi-" + name)
    stage = os.path.join(folder, "stage")
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(os.path.join(BUILD, "msi-stage"), stage)
    [host] = glob.glob(os.path.join(stage, "npquendral-host-*.exe"))
    with open(host, "rb") as f:
        data = f.read()
    os.remove(host)
    with open(os.path.join(stage, "npquendral-host.exe"), "wb") as f:
        f.write(data + (b"another build" if new_host else b""))
    subprocess.run([sys.executable, os.path.join(TOP, "packaging/windows/name_host.py"), stage,
                    version, os.path.join(TOP, "src/messaging")], check=True)
    msi = os.path.join(folder, "npquendral-%s-x64.msi" % version)
    subprocess.run([os.path.join(TOP, "packaging/windows/make_msi"), "user", version,
                    os.path.join(BUILD, "npquendral.ico"), HELP_URL, stage, msi], check=True,
                   capture_output=True)
    return msi


def launch_conditions(msi):
    """The messages of the conditions MSI refuses to install without, as the user sees them
    when it does (wine shows them only in a message box)."""
    table = subprocess.run(["msiinfo", "export", msi, "LaunchCondition"], capture_output=True,
                           text=True, check=True).stdout
    return [line.split("\t", 1)[1] for line in table.splitlines()[3:]]


def stage_of(msi):
    """The files MSI installs."""
    return os.path.join(BUILD, "msi-stage") if msi == MSI else os.path.join(
        os.path.dirname(msi), "stage")


def remove_all():
    for code in list(entries()):
        msiexec("/x", code)


class Installers(unittest.TestCase):
    def test_install_then_uninstall(self):
        for scope in scopes():
            with self.subTest(scope.name):
                # Word count bit 3: no elevation asked for.
                limited = bool(word_count(scope.msi) & 8)
                self.assertEqual(limited, scope.root == "HKCU", "elevation only per machine")
                self.assertEqual(msiexec("/i", windows_path(scope.msi)), 0)
                folder = scope.folder()
                self.assertTrue(os.path.isfile(os.path.join(folder, "extension",
                                                            "manifest.json")))
                self.assertTrue(os.path.isfile(os.path.join(folder, "web", "quendral.js")))
                for key, allowed in BROWSER_KEYS.items():
                    manifest_path = default_value(scope.root + "\\" + key + "\\" + HOST_NAME)
                    self.assertTrue(manifest_path, "the key %s names the manifest" % key)
                    manifest_file = unix_path(manifest_path)
                    self.assertEqual(os.path.dirname(manifest_file), folder)
                    with open(manifest_file) as f:
                        manifest = json.load(f)
                    self.assertEqual(manifest["name"], HOST_NAME)
                    self.assertRegex(manifest["path"], r"^npquendral-host-%s-[0-9a-f]{8}\.exe$" %
                                     re.escape(VERSION), "the host, beside the manifest")
                    self.assertIn(allowed, manifest)
                self.assertTrue(answers_version(installed_host(scope)))

                [(code, entry)] = entries(scope.product_name).items()
                self.assertEqual(code, msi_property(scope.msi, "ProductCode"))
                self.assertEqual(entry["DisplayVersion"], VERSION)
                self.assertEqual(entry["Publisher"], PUBLISHER)
                self.assertEqual(entry["HelpLink"], HELP_URL)
                self.assertEqual(unix_path(entry["InstallLocation"]).rstrip("/"), folder)
                icon = product_icon(scope.product_name)
                self.assertIsNotNone(icon, "Apps shows the icon")
                with open(icon, "rb") as f:
                    self.assertEqual(f.read(4), b"\0\0\1\0", "an icon file")

                self.assertEqual(msiexec("/x", windows_path(scope.msi)), 0)
                for key in BROWSER_KEYS:
                    self.assertIsNone(default_value(scope.root + "\\" + key + "\\" + HOST_NAME))
                self.assertIsNone(default_value(scope.root + "\\Software\\npquendral"))
                self.assertFalse(os.path.exists(folder), "every file and folder is gone")
                self.assertEqual(entries(scope.product_name), {})
                self.assertIsNone(product_icon(scope.product_name))


class Upgrades(unittest.TestCase):
    def tearDown(self):
        remove_all()

    def test_what_an_installer_does_to_what_is_installed(self):
        older = make_msi("older", "2.9.0")
        cases = [
            # The MSI of before: its 258.0.0 is kept as 2.0.0, below the release.
            ("the MSI of before", make_msi("before", "258.0.0"), MSI, "replaced"),
            ("a rebuild of the same version", MSI, make_msi("rebuild", VERSION, True),
             "replaced"),
            ("an older version", MSI, older, "refused"),
            ("the newer one after the older was refused", older, MSI, "replaced"),
        ]
        for name, first, second, outcome in cases:
            with self.subTest(name):
                remove_all()
                self.assertEqual(msiexec("/i", windows_path(first)), 0)
                result = msiexec("/i", windows_path(second))
                kept = second if outcome == "replaced" else first
                [code] = entries()
                self.assertEqual(code, msi_property(kept, "ProductCode"), "one entry in Apps")
                self.assertEqual(entries()[code]["DisplayVersion"],
                                 msi_property(kept, "ProductVersion"))
                host = installed_host(scopes()[0])
                self.assertEqual(sorted(os.listdir(os.path.dirname(host))),
                                 sorted(os.listdir(stage_of(kept))),
                                 "the files of the one kept, and nothing else")
                self.assertTrue(answers_version(host))
                # 1603 (its low byte 67): the installation failed; the user is told why.
                self.assertEqual(result, 0 if outcome == "replaced" else 67)
                self.assertTrue([m for m in launch_conditions(second)
                                 if m.startswith(NEWER_INSTALLED)])


class RunningHost(unittest.TestCase):
    """Drives: R: a compass unit; the loopback servers."""

    def setUp(self):
        self.unit = host_test.drive("r")
        host_test.clear_unit(self.unit)

    def tearDown(self):
        remove_all()

    def start_held_transfer(self, host):
        """Starts a transfer in HOST whose one image comes slowly until released; returns the
        thread and where its answers go, once the image is being written."""
        text = '<gpx><img src="%s"/></gpx>' % host_test.url("http", "/held/%d.png" % IMAGE_SIZE)
        outcome = {}

        def transfer():
            outcome["answers"], outcome["status"] = host_test.run_host(
                host_test.call(1, "DownloadGeocache", text=text),
                ["wine", host, host_test.CHROME_ORIGIN], finals=1, timeout=180)

        thread = threading.Thread(target=transfer)
        thread.start()
        deadline = time.monotonic() + 60
        while not any(f.endswith(host_test.PARTIAL) for f in host_test.files_below(self.unit)):
            self.assertLess(time.monotonic(), deadline, "the image is being written")
            time.sleep(0.2)
        return thread, outcome

    def finish_transfer(self, thread, outcome):
        with urllib.request.urlopen(host_test.url("http", "/release"), timeout=30) as answer:
            answer.read()
        thread.join(200)
        self.assertEqual(outcome["answers"][-1], {"id": 1, "result": 0})
        self.assertEqual(outcome["status"], 0)
        files = host_test.files_below(self.unit)
        self.assertFalse([f for f in files if f.endswith(host_test.PARTIAL)])
        [image] = [f for f in files if f.startswith("Images")]
        self.assertEqual(host_test.read(os.path.join(self.unit, image)), servers.pattern(IMAGE_SIZE))

    def test_replaced_or_removed_while_a_transfer_runs(self):
        user = scopes()[0]
        newer = make_msi("newer", "%s.%d" % (VERSION.rsplit(".", 1)[0],
                                             int(VERSION.rsplit(".", 1)[1]) + 1), True)
        for action in ("replaced", "removed"):
            with self.subTest(action):
                remove_all()
                host_test.clear_unit(self.unit)
                self.assertEqual(msiexec("/i", windows_path(MSI)), 0)
                running = installed_host(user)
                folder = os.path.dirname(running)
                thread, outcome = self.start_held_transfer(running)
                if action == "replaced":
                    # 0, or 3010 for the restart that deletes the running host's file.
                    self.assertIn(msiexec("/i", windows_path(newer)), (0, 194))
                    # The next call, while the old host still runs, starts the new one.
                    host = installed_host(user)
                    self.assertNotEqual(host, running)
                    with open(host, "rb") as f:
                        self.assertTrue(f.read().endswith(b"another build"))
                    self.assertTrue(answers_version(host))
                else:
                    self.assertIn(msiexec("/x", windows_path(MSI)), (0, 194))
                    self.assertIsNone(installed_host(user), "no browser finds a host")
                    self.assertEqual(entries(), {})
                self.finish_transfer(thread, outcome)
                # The file the old host runs from cannot be deleted while it runs: Windows
                # deletes it at the next restart, wine keeps it. Nothing else is left, then
                # or after the removal of what replaced it.
                old = {os.path.basename(running)}
                if action == "replaced":
                    self.assertEqual(sorted(set(os.listdir(folder)) - old),
                                     sorted(os.listdir(stage_of(newer))))
                    self.assertIn(msiexec("/x", windows_path(newer)), (0, 194))
                left = set(os.listdir(folder)) if os.path.exists(folder) else set()
                self.assertLessEqual(left, old, "nothing is left")

if __name__ == "__main__":
    MSI, MACHINE_MSI, VERSION, BUILD = (os.path.abspath(sys.argv.pop(1)),
                                        os.path.abspath(sys.argv.pop(1)), sys.argv.pop(1),
                                        os.path.abspath(sys.argv.pop(1)))
    unittest.main(verbosity=2)
