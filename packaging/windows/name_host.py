#!/usr/bin/env python3
"""Gives the staged host a file name of its own build, npquendral-host-VERSION-DIGEST.exe,
and writes the two manifests that name it:

  name_host.py STAGE VERSION TEMPLATES

STAGE holds npquendral-host.exe (signed already, when it is signed); TEMPLATES is the folder
of manifest-chromium.json.in and manifest-firefox.json.in. An installer replacing the host
then never has to overwrite a file a browser may be running: Windows keeps such a file until
the running host ends, and replaces it only at the next restart, so that the next call would
start the old host again. With a name of its own the new host is in place at once, and the
old one goes when it is no longer running.
"""
import hashlib
import os
import sys

HOST_NAME = "org.quendral.npquendral"


def main():
    stage, version, templates = sys.argv[1:4]
    built = os.path.join(stage, "npquendral-host.exe")
    with open(built, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:8]
    name = "npquendral-host-%s-%s.exe" % (version, digest)
    os.replace(built, os.path.join(stage, name))
    for browser in ("chromium", "firefox"):
        with open(os.path.join(templates, "manifest-%s.json.in" % browser), encoding="utf-8") as f:
            text = f.read()
        # The manifest names the host beside it, by a relative path.
        with open(os.path.join(stage, "%s.%s.json" % (HOST_NAME, browser)), "w",
                  encoding="utf-8", newline="\n") as f:
            f.write(text.replace("@NPQ_HOST_PATH@", name))


if __name__ == "__main__":
    main()
