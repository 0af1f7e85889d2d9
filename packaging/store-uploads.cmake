# The extension as the stores take it: a zip for the Chrome Web Store and Edge Add-ons, and an
# .xpi (a zip too) for Firefox's add-on site to sign, each in its own form of the manifest
# (packaging/extension-form.cmake) with manifest.json at its root.
#   cmake -DEXTENSION=DIR -DOUT=DIR -DVERSION=X.Y.Z -DWORK=DIR -P packaging/store-uploads.cmake
foreach(name EXTENSION OUT VERSION WORK)
  if(NOT DEFINED ${name})
    message(FATAL_ERROR "store-uploads: -D${name}=... is missing")
  endif()
endforeach()

# The files in a fixed order with a fixed time, so that the same sources make the same zip.
file(MAKE_DIRECTORY ${OUT})
foreach(form chromium firefox)
  if(form STREQUAL "chromium")
    set(upload npquendral-extension-${VERSION}.zip)
  else()
    set(upload npquendral-${VERSION}.xpi)
  endif()
  set(staging ${WORK}/store-${form})
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${EXTENSION} -DOUT=${staging}
                          -DVERSION=${VERSION} -DFORM=${form}
                          -P ${CMAKE_CURRENT_LIST_DIR}/extension-form.cmake
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "store-uploads: the ${form} form could not be made")
  endif()
  file(GLOB_RECURSE files RELATIVE ${staging} ${staging}/*)
  list(SORT files)
  file(REMOVE ${OUT}/${upload})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT}/${upload} --format=zip
                          "--mtime=2026-01-01 00:00:00 UTC" -- ${files}
                  WORKING_DIRECTORY ${staging} RESULT_VARIABLE failed)
  file(REMOVE_RECURSE ${staging})
  if(failed)
    file(REMOVE ${OUT}/${upload})
    message(FATAL_ERROR "store-uploads: ${upload} could not be made")
  endif()
  message(STATUS "Store upload: ${OUT}/${upload}")
endforeach()
