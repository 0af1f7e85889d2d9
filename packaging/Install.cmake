# Where a system installs npquendral, and its Debian package (scripts/package builds it).
include(GNUInstallDirs)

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
install(DIRECTORY extension/ DESTINATION ${CMAKE_INSTALL_DATADIR}/npquendral/extension)
install(FILES web/quendral.js DESTINATION ${CMAKE_INSTALL_DATADIR}/npquendral/web)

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
set(CPACK_PACKAGE_CONTACT "npquendral developers <maintainers@npquendral.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "put geocaches from web pages onto a QUENDRAL GPS unit")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "A geocaching web page hands over the GPX text of a geocache; npquendral
writes it onto a QUENDRAL unit attached by USB, with every picture its
description shows fetched onto the unit too, so that the unit shows the
geocache and its pictures on the trail.

It brings the NPAPI plug-in for browsers built on QtWebKit and, for
Chromium, Google Chrome and Firefox, the native-messaging host of the
QUENDRAL browser extension, whose files it installs in
/usr/share/npquendral/extension. The command nphost calls the plug-in
from a shell.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcurl is loaded when the first image is fetched, so dpkg-shlibdeps does not see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)
