#!/usr/bin/env python3
"""Writes the Windows Installer source (for wixl) of npquendral's per-user MSI: the host, its
two manifests, the extension and the page library under the user's programs folder, and the
registry keys through which Chrome, Edge, Chromium and Firefox find the manifests. Nothing is
written outside the user's own profile and registry, so installing needs no administrator.

  make_wxs.py OUTPUT VERSION STAGE

STAGE is a folder laid out as the installed one (what CMake gathered there); wixl runs in it,
since it takes the files by paths relative to where it runs. Component GUIDs
are derived from the installed paths, so that they stay the same from one build to the next.
"""
import os
import sys
import uuid
from xml.sax.saxutils import quoteattr

HOST_NAME = "org.quendral.npquendral"
# The product's family, fixed for ever: a later version replaces an earlier one.
UPGRADE_CODE = "6D3B8C52-51A6-4A0E-9E53-2F4A8F3D7C19"
NAMESPACE = uuid.UUID(UPGRADE_CODE)
# Where each browser looks for a native-messaging host of the current user, and which of the
# two manifests it reads.
BROWSER_KEYS = [
    ("Software\\Google\\Chrome\\NativeMessagingHosts", "chromium"),
    ("Software\\Microsoft\\Edge\\NativeMessagingHosts", "chromium"),
    ("Software\\Chromium\\NativeMessagingHosts", "chromium"),
    ("Software\\Mozilla\\NativeMessagingHosts", "firefox"),
]


def guid(*parts):
    return str(uuid.uuid5(NAMESPACE, "/".join(parts))).upper()


def ident(kind, relative):
    cleaned = "".join(c if c.isalnum() else "_" for c in relative)
    return "%s_%s_%s" % (kind, cleaned[:40], guid(kind, relative)[:8])


def main():
    output, version, stage = sys.argv[1:4]
    lines = []
    out = lines.append
    components = []

    def registry_keypath(component_key):
        # A per-user component keeps its key path in the user's registry.
        return ('<RegistryValue Root="HKCU" Key="Software\\npquendral\\Components" '
                'Name=%s Type="integer" Value="1" KeyPath="yes"/>' % quoteattr(component_key))

    def directory(path, relative, depth):
        indent = "  " * depth
        entries = sorted(os.listdir(path))
        for name in entries:
            full = os.path.join(path, name)
            rel = os.path.join(relative, name) if relative else name
            if os.path.isdir(full):
                out('%s<Directory Id=%s Name=%s>' % (indent, quoteattr(ident("dir", rel)),
                                                     quoteattr(name)))
                component = ident("folder", rel)
                components.append(component)
                out('%s  <Component Id=%s Guid=%s>' % (indent, quoteattr(component),
                                                       quoteattr(guid("folder", rel))))
                out('%s    <RemoveFolder Id=%s On="uninstall"/>' % (
                    indent, quoteattr(ident("remove", rel))))
                out('%s    %s' % (indent, registry_keypath(rel + "\\")))
                out('%s  </Component>' % indent)
                directory(full, rel, depth + 1)
                out('%s</Directory>' % indent)
        for name in entries:
            full = os.path.join(path, name)
            rel = os.path.join(relative, name) if relative else name
            if os.path.isdir(full):
                continue
            component = ident("file", rel)
            components.append(component)
            out('%s<Component Id=%s Guid=%s>' % (indent, quoteattr(component),
                                                 quoteattr(guid("file", rel))))
            out('%s  <File Id=%s Name=%s Source=%s/>' % (
                indent, quoteattr(ident("f", rel)), quoteattr(name), quoteattr(rel)))
            out('%s  %s' % (indent, registry_keypath(rel)))
            out('%s</Component>' % indent)

    out('<?xml version="1.0" encoding="utf-8"?>')
    out('<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">')
    out('<Product Id="*" Name="npquendral" Language="1033" Version=%s '
        'Manufacturer="npquendral" UpgradeCode="%s">' % (quoteattr(version), UPGRADE_CODE))
    out('<Package InstallerVersion="500" Compressed="yes" InstallScope="perUser" '
        'InstallPrivileges="limited" '
        'Description="Puts geocaches from a web page onto a QUENDRAL GPS unit."/>')
    out('<Media Id="1" Cabinet="npquendral.cab" EmbedCab="yes"/>')
    out('<MajorUpgrade DowngradeErrorMessage="A newer npquendral is installed."/>')
    out('<Directory Id="TARGETDIR" Name="SourceDir">')
    out('<Directory Id="LocalAppDataFolder">')
    out('<Directory Id="ProgramsFolderOfUser" Name="Programs">')
    # The user's programs folder goes too when nothing else is left in it.
    out('<Component Id="programs_folder" Guid="%s">' % guid("programs"))
    out('  <RemoveFolder Id="remove_programs" On="uninstall"/>')
    out('  <RegistryValue Root="HKCU" Key="Software\\npquendral" Name="ProgramsFolder" '
        'Type="integer" Value="1" KeyPath="yes"/>')
    out('</Component>')
    components.append("programs_folder")
    out('<Directory Id="INSTALLDIR" Name="npquendral">')
    out('<Component Id="install_folder" Guid="%s">' % guid("folders"))
    out('  <RemoveFolder Id="remove_installdir" On="uninstall"/>')
    out('  <RegistryValue Root="HKCU" Key="Software\\npquendral" Name="InstallFolder" '
        'Type="string" Value="[INSTALLDIR]" KeyPath="yes"/>')
    out('</Component>')
    components.append("install_folder")
    for key, manifest in BROWSER_KEYS:
        component = ident("key", key)
        components.append(component)
        out('<Component Id=%s Guid=%s>' % (quoteattr(component), quoteattr(guid("key", key))))
        out('  <RegistryValue Root="HKCU" Key=%s Type="string" '
            'Value="[INSTALLDIR]%s.%s.json" KeyPath="yes"/>' % (
                quoteattr(key + "\\" + HOST_NAME), HOST_NAME, manifest))
        out('</Component>')
    directory(stage, "", 0)
    out('</Directory>')
    out('</Directory>')
    out('</Directory>')
    out('</Directory>')
    out('<Feature Id="Complete" Level="1">')
    for component in components:
        out('  <ComponentRef Id=%s/>' % quoteattr(component))
    out('</Feature>')
    out('</Product>')
    out('</Wix>')
    with open(output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
