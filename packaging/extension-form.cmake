# The extension in one of the forms it ships in, made from the one extension/ folder with the
# release version written into its manifest:
#   unpacked  what the .deb and the MSI install and the tests load: the key that gives
#             Chromium its fixed ID (the host's manifest allows that ID), and both
#             background forms, since Chromium runs only service_worker and Firefox only
#             scripts;
#   chromium  the Chrome Web Store's and Edge Add-ons' upload: service_worker alone (Edge
#             refuses scripts beside it in Manifest V3), no key (the Chrome Web Store refuses
#             one and gives the extension its own ID), no Firefox settings;
#   firefox   the add-on site's upload: scripts alone (Firefox ignores service_worker, and
#             its linter says so), Firefox's ID and settings, no key.
#   cmake -DSOURCE=DIR -DOUT=DIR -DVERSION=X.Y.Z -DFORM=unpacked|chromium|firefox
#         -P packaging/extension-form.cmake
foreach(name SOURCE OUT VERSION FORM)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "extension-form: -D${name}=... is missing")
  endif()
endforeach()
if(NOT FORM MATCHES "^(unpacked|chromium|firefox)$")
  message(FATAL_ERROR "extension-form: no form \"${FORM}\"")
endif()

file(READ ${SOURCE}/manifest.json manifest)
string(JSON manifest SET "${manifest}" version "\"${VERSION}\"")
if(FORM STREQUAL "chromium")
  string(JSON manifest REMOVE "${manifest}" key)
  string(JSON manifest REMOVE "${manifest}" background scripts)
  string(JSON manifest REMOVE "${manifest}" browser_specific_settings)
elseif(FORM STREQUAL "firefox")
  string(JSON manifest REMOVE "${manifest}" key)
  string(JSON manifest REMOVE "${manifest}" background service_worker)
endif()

# The folder is made anew beside OUT and then put in its place, so that a browser or an
# installer never reads a half-written one, and a file taken out of extension/ does not stay.
set(staging ${OUT}.new)
file(REMOVE_RECURSE ${staging})
file(COPY ${SOURCE}/ DESTINATION ${staging})
file(WRITE ${staging}/manifest.json "${manifest}\n")
file(REMOVE_RECURSE ${OUT})
file(RENAME ${staging} ${OUT})
