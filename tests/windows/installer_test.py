#!/usr/bin/env python3
"""The per-user MSI as a user installs it, under wine, without administrator rights: after
msiexec /i /qn every browser's registry key names a manifest, the manifest names the host
beside it, and the host started from there answers; after msiexec /x /qn no key and no file
is left. Run by tests/windows/wine-run --unix:

  installer_test.py MSI
"""
import json
import os
import subprocess
import sys
import unittest

import host_test

MSI = ""
HOST_NAME = "org.quendral.npquendral"
KEYS = {
    "HKCU\\Software\\Google\\Chrome\\NativeMessagingHosts": "allowed_origins",
    "HKCU\\Software\\Microsoft\\Edge\\NativeMessagingHosts": "allowed_origins",
    "HKCU\\Software\\Chromium\\NativeMessagingHosts": "allowed_origins",
    "HKCU\\Software\\Mozilla\\NativeMessagingHosts": "allowed_extensions",
}


def wine(*args, check=True):
    return subprocess.run(["wine", *args], capture_output=True, text=True, timeout=120,
                          check=check, stdin=subprocess.DEVNULL)


def default_value(key):
    """The default value of the key, or None when there is no such key."""
    query = wine("reg", "query", key, "/ve", check=False)
    if query.returncode != 0:
        return None
    for line in query.stdout.splitlines():
        if "REG_SZ" in line:
            return line.split("REG_SZ", 1)[1].strip()
    return ""


def unix_path(windows_path):
    return subprocess.run(["winepath", "-u", windows_path], capture_output=True, text=True,
                          check=True).stdout.strip()


def programs_folder():
    appdata = wine("cmd", "/c", "echo", "%LOCALAPPDATA%").stdout.strip()
    return os.path.join(unix_path(appdata), "Programs")


class Installer(unittest.TestCase):
    def test_install_then_uninstall(self):
        msi = subprocess.run(["winepath", "-w", MSI], capture_output=True, text=True,
                             check=True).stdout.strip()
        wine("msiexec", "/i", msi, "/qn")
        installed = os.path.join(programs_folder(), "npquendral")
        self.assertTrue(os.path.isfile(os.path.join(installed, "extension", "manifest.json")))
        self.assertTrue(os.path.isfile(os.path.join(installed, "web", "quendral.js")))
        for key, allowed in KEYS.items():
            with self.subTest(key):
                manifest_path = default_value(key + "\\" + HOST_NAME)
                self.assertTrue(manifest_path, "the key names the manifest")
                manifest_file = unix_path(manifest_path)
                with open(manifest_file) as f:
                    manifest = json.load(f)
                self.assertEqual(manifest["name"], HOST_NAME)
                self.assertEqual(manifest["path"], "npquendral-host.exe",
                                 "the host is named relative to the manifest")
                self.assertIn(allowed, manifest)
                host = os.path.join(os.path.dirname(manifest_file), manifest["path"])
                answers, status = host_test.run_host(host_test.call(1, "GetVersion"),
                                                     ["wine", host, "chrome-extension://x/"],
                                                     finals=1)
                self.assertEqual(answers, [{"id": 1, "result": 258}])
                self.assertEqual(status, 0)

        wine("msiexec", "/x", msi, "/qn")
        for key in KEYS:
            with self.subTest("removed " + key):
                self.assertIsNone(default_value(key + "\\" + HOST_NAME))
        self.assertIsNone(default_value("HKCU\\Software\\npquendral"))
        self.assertFalse(os.path.exists(installed), "every file and folder is gone")


if __name__ == "__main__":
    MSI = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
