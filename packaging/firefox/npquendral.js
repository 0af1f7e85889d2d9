// Installed by npquendral: Firefox ESR looks into its system extension folder
// (/usr/share/mozilla/extensions) at every start, so that the QUENDRAL extension, put there
// by the package, is found with its permissions in profiles made before it was installed.
pref("extensions.startupScanScopes", 8);
