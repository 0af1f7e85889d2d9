# The extension as the stores take it: a zip for the Chrome Web Store and Edge Add-ons, and an
# .xpi (a zip too) for Firefox's add-on site to sign. Each holds the extension's files with
# manifest.json at its root, the manifest without "key": the Chrome Web Store refuses a
# manifest that has one (it gives the extension its ID at the first upload), and Firefox knows
# the extension by the ID in browser_specific_settings.
#   cmake -DEXTENSION=DIR -DOUT=DIR -DVERSION=V -DWORK=DIR -P packaging/store-uploads.cmake
foreach(name EXTENSION OUT VERSION WORK)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "store-uploads: -D${name}=... is missing")
  endif()
endforeach()

set(staging ${WORK}/store-extension)
file(REMOVE_RECURSE ${staging})
file(COPY ${EXTENSION}/ DESTINATION ${staging})
file(READ ${staging}/manifest.json manifest)
string(JSON manifest REMOVE "${manifest}" key)
string(JSON version GET "${manifest}" version)
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "store-uploads: the manifest says version ${version}, the project ${VERSION}")
endif()
file(WRITE ${staging}/manifest.json "${manifest}\n")

# The files in a fixed order with a fixed time, so that the same sources make the same zip.
file(GLOB_RECURSE files RELATIVE ${staging} ${staging}/*)
list(SORT files)
file(MAKE_DIRECTORY ${OUT})
foreach(upload npquendral-extension-${VERSION}.zip npquendral-${VERSION}.xpi)
  file(REMOVE ${OUT}/${upload})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}/${upload} --format=zip
                          "--mtime=2026-01-01 00:00:00 UTC" -- ${files}
                  WORKING_DIRECTORY ${staging} RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE ${OUT}/${upload})
    message(FATAL_ERROR "store-uploads: ${upload} could not be made")
  endif()
  message(STATUS "Store upload: ${OUT}/${upload}")
endforeach()
file(REMOVE_RECURSE ${staging})
