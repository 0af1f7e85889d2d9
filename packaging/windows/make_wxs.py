#!/usr/bin/env python3
"""Writes the Windows Installer source (for wixl) of one of npquendral's two MSIs: the host,
its two manifests, the extension and the page library, and the registry keys through which
Chrome, Edge, Chromium and Firefox find the manifests.

  make_wxs.py --scope user|machine --version X.Y.Z --icon ICO --help-url URL OUTPUT STAGE

--scope user: the user's programs folder and HKCU, no administrator needed. --scope machine:
Program Files and HKLM, asking for elevation; for managed machines whose policy turns off the
browsers' per-user hosts. The two are products of their own, each upgrading only itself.

STAGE is a folder laid out as the installed one (what CMake gathered there); wixl runs in it,
since it takes the files by paths relative to where it runs. Component GUIDs are derived from
the scope and the installed paths, so that they stay the same from one build to the next.
"""
import argparse
import os
import re
import uuid
from xml.sax.saxutils import quoteattr

HOST_NAME = "org.quendral.npquendral"
PUBLISHER = "The npquendral developers"
DESCRIPTION = "Puts geocaches from a web page onto a QUENDRAL GPS unit."


class Scope:
    def __init__(self, upgrade_code, name, root, package, folders):
        # The product's family, fixed for ever: a later version replaces an earlier one.
        self.upgrade_code = upgrade_code
        self.namespace = uuid.UUID(upgrade_code)
        self.name = name
        self.root = root
        self.package = package
        # The Directory elements above the install folder, outermost first: (Id, Name).
        self.folders = folders


SCOPES = {
    "user": Scope("6D3B8C52-51A6-4A0E-9E53-2F4A8F3D7C19", "npquendral", "HKCU",
                  'InstallScope="perUser"',
                  [("LocalAppDataFolder", None), ("ProgramsFolderOfUser", "Programs")]),
    "machine": Scope("0B7E2F64-93C1-4D58-A6E2-7C41D95B3A08", "npquendral (all users)", "HKLM",
                     'InstallScope="perMachine"',
                     [("ProgramFiles64Folder", None)]),
}

# Where each browser looks for a native-messaging host (below the scope's root), and which of
# the two manifests it reads.
BROWSER_KEYS = [
    ("Software\\Google\\Chrome\\NativeMessagingHosts", "chromium"),
    ("Software\\Microsoft\\Edge\\NativeMessagingHosts", "chromium"),
    ("Software\\Chromium\\NativeMessagingHosts", "chromium"),
    ("Software\\Mozilla\\NativeMessagingHosts", "firefox"),
]

# The fields Windows Installer keeps of a product version, and their largest values: a larger
# one is registered wrapped round (258 as 2), which breaks every upgrade.
FIELD_LIMITS = (255, 255, 65535)


def parse_version(text):
    match = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", text)
    if not match:
        raise SystemExit("make_wxs.py: the version %r is not MAJOR.MINOR.BUILD" % text)
    return [int(part) for part in match.groups()]


def next_version(fields):
    """The smallest version above FIELDS that Windows Installer can tell from it."""
    fields = list(fields)
    for i in reversed(range(len(fields))):
        if fields[i] < FIELD_LIMITS[i]:
            fields[i] += 1
            return ".".join(str(f) for f in fields)
        fields[i] = 0
    raise SystemExit("make_wxs.py: no version comes after the highest one")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scope", choices=sorted(SCOPES), required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--icon", required=True)
    parser.add_argument("--help-url", required=True)
    parser.add_argument("output")
    parser.add_argument("stage")
    args = parser.parse_args()
    scope = SCOPES[args.scope]
    version = args.version
    after = next_version(parse_version(version))

    def guid(*parts):
        return str(uuid.uuid5(scope.namespace, "/".join(parts))).upper()

    def ident(kind, relative):
        cleaned = "".join(c if c.isalnum() else "_" for c in relative)
        return "%s_%s_%s" % (kind, cleaned[:40], guid(kind, relative)[:8])

    lines = []
    out = lines.append
    components = []

    def registry_keypath(component_key):
        # Each component keeps its key path in the registry of its scope: a per-user
        # component must, and the two MSIs stay alike.
        return ('<RegistryValue Root="%s" Key="Software\\npquendral\\Components" '
                'Name=%s Type="integer" Value="1" KeyPath="yes"/>' % (
                    scope.root, quoteattr(component_key)))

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
                out('%s  <Component Id=%s Guid=%s Win64="yes">' % (indent, quoteattr(component),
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
            out('%s<Component Id=%s Guid=%s Win64="yes">' % (indent, quoteattr(component),
                                                 quoteattr(guid("file", rel))))
            out('%s  <File Id=%s Name=%s Source=%s/>' % (
                indent, quoteattr(ident("f", rel)), quoteattr(name), quoteattr(rel)))
            out('%s  %s' % (indent, registry_keypath(rel)))
            out('%s</Component>' % indent)

    out('<?xml version="1.0" encoding="utf-8"?>')
    out('<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">')
    out('<Product Id="*" Name=%s Language="1033" Version=%s Manufacturer=%s UpgradeCode="%s">' % (
        quoteattr(scope.name), quoteattr(version), quoteattr(PUBLISHER), scope.upgrade_code))
    out('<Package InstallerVersion="500" Compressed="yes" %s Manufacturer=%s Description=%s/>' % (
        scope.package, quoteattr(PUBLISHER), quoteattr(DESCRIPTION)))
    out('<Media Id="1" Cabinet="npquendral.cab" EmbedCab="yes"/>')
    # Every installed version up to this one, this one's earlier builds included, is replaced,
    # so that a rebuild never stands beside the first in Apps; a newer one is kept and this
    # one refused. wixl drops IncludeMaximum, so the same version is taken in by stopping
    # below the next one.
    out('<Upgrade Id="%s">' % scope.upgrade_code)
    out('  <UpgradeVersion Minimum="0.0.0" IncludeMinimum="yes" Maximum=%s '
        'Property="NPQ_REPLACED"/>' % quoteattr(after))
    out('  <UpgradeVersion Minimum=%s IncludeMinimum="no" OnlyDetect="yes" '
        'Property="NPQ_NEWER_INSTALLED"/>' % quoteattr(version))
    out('</Upgrade>')
    out('<Condition Message="A newer npquendral is already installed. To go back to this '
        'version, remove the installed one first (Settings, Apps).">'
        'Installed OR NOT NPQ_NEWER_INSTALLED</Condition>')
    # The uninstall entry in Apps.
    # wixl takes files only by paths relative to where it runs, the stage.
    out('<Icon Id="npquendral.ico" SourceFile=%s/>' % quoteattr(
        os.path.relpath(args.icon, args.stage)))
    out('<Property Id="ARPPRODUCTICON" Value="npquendral.ico"/>')
    out('<Property Id="ARPHELPLINK" Value=%s/>' % quoteattr(args.help_url))
    out('<Property Id="ARPCOMMENTS" Value=%s/>' % quoteattr(DESCRIPTION))
    out('<Property Id="ARPNOMODIFY" Value="1"/>')
    out('<CustomAction Id="SetInstallLocation" Property="ARPINSTALLLOCATION" '
        'Value="[INSTALLDIR]"/>')
    # A browser may be running the host while it is replaced or removed: the installer closes
    # neither (the host finishes its transfer from the file it was started from, which Windows
    # deletes at the next restart) and restarts nothing.
    out('<Property Id="MSIRESTARTMANAGERCONTROL" Value="Disable"/>')
    out('<Property Id="REBOOT" Value="ReallySuppress"/>')
    out('<InstallExecuteSequence>')
    # The old product goes before the new one's files arrive, so that no file of the same
    # name is compared with the one it replaces.
    out('  <RemoveExistingProducts After="InstallValidate"/>')
    # Right after the folders are known (wixl places After= wrongly for custom actions).
    out('  <Custom Action="SetInstallLocation" Sequence="1001"/>')
    out('</InstallExecuteSequence>')
    out('<Directory Id="TARGETDIR" Name="SourceDir">')
    for folder_id, folder_name in scope.folders:
        if folder_name:
            out('<Directory Id=%s Name=%s>' % (quoteattr(folder_id), quoteattr(folder_name)))
        else:
            out('<Directory Id=%s>' % quoteattr(folder_id))
    if args.scope == "user":
        # The user's programs folder goes too when nothing else is left in it.
        out('<Component Id="programs_folder" Guid="%s" Win64="yes">' % guid("programs"))
        out('  <RemoveFolder Id="remove_programs" On="uninstall"/>')
        out('  <RegistryValue Root="HKCU" Key="Software\\npquendral" Name="ProgramsFolder" '
            'Type="integer" Value="1" KeyPath="yes"/>')
        out('</Component>')
        components.append("programs_folder")
    out('<Directory Id="INSTALLDIR" Name="npquendral">')
    out('<Component Id="install_folder" Guid="%s" Win64="yes">' % guid("folders"))
    out('  <RemoveFolder Id="remove_installdir" On="uninstall"/>')
    out('  <RegistryValue Root="%s" Key="Software\\npquendral" Name="InstallFolder" '
        'Type="string" Value="[INSTALLDIR]" KeyPath="yes"/>' % scope.root)
    out('</Component>')
    components.append("install_folder")
    for key, manifest in BROWSER_KEYS:
        component = ident("key", key)
        components.append(component)
        out('<Component Id=%s Guid=%s Win64="yes">' % (quoteattr(component),
                                                      quoteattr(guid("key", key))))
        out('  <RegistryValue Root="%s" Key=%s Type="string" '
            'Value="[INSTALLDIR]%s.%s.json" KeyPath="yes"/>' % (
                scope.root, quoteattr(key + "\\" + HOST_NAME), HOST_NAME, manifest))
        out('</Component>')
    directory(args.stage, "", 0)
    out('</Directory>')
    out('</Directory>' * len(scope.folders))
    out('</Directory>')
    out('<Feature Id="Complete" Level="1">')
    for component in components:
        out('  <ComponentRef Id=%s/>' % quoteattr(component))
    out('</Feature>')
    out('</Product>')
    out('</Wix>')
    with open(args.output, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
