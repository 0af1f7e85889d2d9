# Where a system installs npquendral, and its Debian package (scripts/package builds it).
include(GNUInstallDirs)

# Every folder the installation makes is 0755 and every file 0644 (0755 for programs),
# whatever the umask of whoever builds the package: under umask 000 the host's folder would
# otherwise be writable by anyone, and every user's browser starts the program in it.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(NPQ_HOST_INSTALL_DIR lib/npquendral)
set(NPQ_HOST_PATH ${CMAKE_INSTALL_PREFIX}/${NPQ_HOST_INSTALL_DIR}/npquendral-host)
set(NPQ_HOST_MANIFEST org.quendral.npquendral.json)
set(NPQ_PACKAGE_FILES ${CMAKE_BINARY_DIR}/package-files)
file(MAKE_DIRECTORY ${NPQ_PACKAGE_FILES})

# The plug-in, where QtWebKit and the browsers of the Firefox family look system-wide. A
# plug-in is loaded, not run: no execute permission.
install(TARGETS npquendral LIBRARY DESTINATION lib/mozilla/plugins
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS nphost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
add_custom_command(OUTPUT ${NPQ_PACKAGE_FILES}/nphost.1.gz
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/tools/nphost/nphost.1
                           > ${NPQ_PACKAGE_FILES}/nphost.1.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/tools/nphost/nphost.1)
add_custom_target(nphost_manual ALL DEPENDS ${NPQ_PACKAGE_FILES}/nphost.1.gz)
install(FILES ${NPQ_PACKAGE_FILES}/nphost.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The native-messaging host and where each browser learns of it: Chromium and Google Chrome
# from /etc, Firefox from /usr/lib/mozilla.
if(TARGET npquendral-host)
  install(TARGETS npquendral-host RUNTIME DESTINATION ${NPQ_HOST_INSTALL_DIR})
  configure_file(src/messaging/manifest-chromium.json.in
                 ${NPQ_PACKAGE_FILES}/chromium/${NPQ_HOST_MANIFEST} @ONLY)
  configure_file(src/messaging/manifest-firefox.json.in
                 ${NPQ_PACKAGE_FILES}/firefox/${NPQ_HOST_MANIFEST} @ONLY)
  install(FILES ${NPQ_PACKAGE_FILES}/chromium/${NPQ_HOST_MANIFEST}
          DESTINATION /etc/chromium/native-messaging-hosts)
  install(FILES ${NPQ_PACKAGE_FILES}/chromium/${NPQ_HOST_MANIFEST}
          DESTINATION /etc/opt/chrome/native-messaging-hosts)
  install(FILES ${NPQ_PACKAGE_FILES}/firefox/${NPQ_HOST_MANIFEST}
          DESTINATION lib/mozilla/native-messaging-hosts)
endif()

# The extension, unpacked, and the page's library.
set(NPQ_EXTENSION_DIR ${CMAKE_INSTALL_DATADIR}/npquendral/extension)
install(DIRECTORY ${NPQ_EXTENSION_UNPACKED_DIR}/ DESTINATION ${NPQ_EXTENSION_DIR})
install(FILES web/quendral.js DESTINATION ${CMAKE_INSTALL_DATADIR}/npquendral/web)

# The extension where the browsers of the system pick it up at their next start, each as a
# link to the unpacked folder (relative, as Debian links within /usr). Debian's chromium
# wrapper passes every folder of /usr/share/chromium/extensions to the browser with
# --load-extension; Firefox takes an extension named by its ID from its system folder, and
# the preference file makes it look there at every start, so that a profile made before the
# installation finds the extension with its permissions too.
set(NPQ_LINKS ${NPQ_PACKAGE_FILES}/links)
file(MAKE_DIRECTORY ${NPQ_LINKS}/chromium ${NPQ_LINKS}/firefox)
file(CREATE_LINK ../../npquendral/extension ${NPQ_LINKS}/chromium/npquendral SYMBOLIC)
file(CREATE_LINK ../../../npquendral/extension ${NPQ_LINKS}/firefox/npquendral@quendral.org
     SYMBOLIC)
install(FILES ${NPQ_LINKS}/chromium/npquendral DESTINATION ${CMAKE_INSTALL_DATADIR}/chromium/extensions)
install(FILES ${NPQ_LINKS}/firefox/npquendral@quendral.org
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384})
install(FILES packaging/firefox/npquendral.js DESTINATION /etc/firefox-esr)

# What Debian asks of every package: its copyright and its changelog, and the one lintian
# override with its reason.
add_custom_command(OUTPUT ${NPQ_PACKAGE_FILES}/changelog.gz
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
                           > ${NPQ_PACKAGE_FILES}/changelog.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
add_custom_target(package_changelog ALL DEPENDS ${NPQ_PACKAGE_FILES}/changelog.gz)
install(FILES packaging/debian/copyright ${NPQ_PACKAGE_FILES}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME npquendral)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME npquendral)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The packages before the release versions were numbered 258, after GetVersion's number: the
# epoch makes every release version newer than those for dpkg and apt, so that an upgrade
# replaces such a package. It stays 1 for ever.
set(CPACK_DEBIAN_PACKAGE_EPOCH 1)
set(CPACK_PACKAGE_CONTACT "npquendral developers <maintainers@npquendral.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "put geocaches from web pages onto a QUENDRAL GPS unit")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A geocaching web page hands over the GPX text of a geocache; npquendral
writes it onto a QUENDRAL unit attached by USB, with every picture its
description shows fetched onto the unit too, so that the unit shows the
geocache and its pictures on the trail.

It brings the NPAPI plug-in for browsers built on QtWebKit and, for
Chromium, Google Chrome and Firefox, the QUENDRAL browser extension with
its native-messaging host. Chromium and Firefox ESR pick the extension up
at their next start; its files are in /usr/share/npquendral/extension.
The command nphost calls the plug-in from a shell.")
# The file is named as Debian names its own, without the epoch (a colon in a file name
# troubles archives and other systems).
find_program(NPQ_DPKG dpkg)
if(NPQ_DPKG)
  execute_process(COMMAND ${NPQ_DPKG} --print-architecture OUTPUT_VARIABLE NPQ_DEB_ARCH
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(CPACK_DEBIAN_FILE_NAME npquendral_${PROJECT_VERSION}_${NPQ_DEB_ARCH}.deb)
else()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The host loads libvips while it runs to fit pictures to the unit; without it pictures are
# stored as downloaded, so it is recommended, not required.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libvips42)
# libcurl is loaded when the first image is fetched, so dpkg-shlibdeps does not see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85)")
# The browsers it brings the extension to, without pulling either in.
set(CPACK_DEBIAN_PACKAGE_ENHANCES "chromium, firefox-esr")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)
