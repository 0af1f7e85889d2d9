# The Windows build, cross-compiled with mingw-w64 (cmake/mingw-w64-x86_64.cmake): the native
# host from the same core and host sources as elsewhere, its installer, and the tests that run
# under wine. The NPAPI plug-in and nphost are not built: no Windows browser of today loads a
# plug-in.
# GoogleTest is added below as a SYSTEM folder, which CMake knows from 3.25 on.
if(CMAKE_VERSION VERSION_LESS 3.25)
  message(FATAL_ERROR "The Windows build needs CMake 3.25 or later (this is ${CMAKE_VERSION}).")
endif()
set(NPQ_SIMDJSON_SOURCE "" CACHE PATH "Folder of simdjson.cpp from Debian's source package")
set(NPQ_SIMDJSON_INCLUDE "" CACHE PATH "Folder of Debian's simdjson.h")

# Everything static: the host is one .exe that needs no runtime beside it.
add_link_options(-static)
# The Windows API of Windows 7 and later, and its wide-character functions.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)

# The core on the Windows side of the platform interfaces, as a library for the host and
# the tests.
add_library(quendral_core STATIC ${NPQ_CORE_SOURCES} ${NPQ_PLATFORM_SOURCES})
target_include_directories(quendral_core PUBLIC src ${NPQ_GENERATED_DIR})
target_link_libraries(quendral_core PUBLIC winhttp)
# Pictures fitted to the unit with the Windows Imaging Component, for the host.
add_library(quendral_fit STATIC ${NPQ_FIT_SOURCES_WINDOWS})
target_link_libraries(quendral_fit PUBLIC quendral_core ole32 oleaut32)

# simdjson's one source file, of the version whose header Debian ships.
if(NOT EXISTS ${NPQ_SIMDJSON_SOURCE}/simdjson.cpp OR NOT EXISTS ${NPQ_SIMDJSON_INCLUDE}/simdjson.h)
  message(FATAL_ERROR "simdjson's source and header are missing: scripts/build-windows "
                      "fetches them (NPQ_SIMDJSON_SOURCE, NPQ_SIMDJSON_INCLUDE)")
endif()
add_library(npq_simdjson STATIC ${NPQ_SIMDJSON_SOURCE}/simdjson.cpp)
target_include_directories(npq_simdjson SYSTEM PUBLIC ${NPQ_SIMDJSON_INCLUDE})
# Another project's code, built with its own warnings.
set_target_properties(npq_simdjson PROPERTIES COMPILE_OPTIONS "")

add_executable(npquendral-host ${NPQ_HOST_SOURCES} ${NPQ_PROCESS_SOURCES})
target_link_libraries(npquendral-host PRIVATE quendral_core npq_simdjson)
set_target_properties(npquendral-host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The installer: a per-user MSI of the host, its manifests (naming the host beside them), the
# extension and the page library.
set(NPQ_MSI ${CMAKE_BINARY_DIR}/npquendral-${NPQ_SCRIPT_VERSION}-x64.msi)
set(msi_stage ${CMAKE_BINARY_DIR}/msi-stage)
set(NPQ_HOST_PATH npquendral-host.exe)
configure_file(${PROJECT_SOURCE_DIR}/src/messaging/manifest-chromium.json.in
               ${CMAKE_BINARY_DIR}/manifests/org.quendral.npquendral.chromium.json @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/src/messaging/manifest-firefox.json.in
               ${CMAKE_BINARY_DIR}/manifests/org.quendral.npquendral.firefox.json @ONLY)
file(GLOB_RECURSE extension_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/extension/*)
find_program(NPQ_WIXL wixl REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${NPQ_MSI}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${msi_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${msi_stage}/web
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:npquendral-host> ${msi_stage}/
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_BINARY_DIR}/manifests ${msi_stage}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/extension
          ${msi_stage}/extension
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/web/quendral.js ${msi_stage}/web/
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/windows/make_wxs.py
          ${CMAKE_BINARY_DIR}/npquendral.wxs ${NPQ_SCRIPT_VERSION}.0.0 ${msi_stage}
  COMMAND ${CMAKE_COMMAND} -E chdir ${msi_stage} ${NPQ_WIXL} -a x64 -o ${NPQ_MSI}
          ${CMAKE_BINARY_DIR}/npquendral.wxs
  DEPENDS npquendral-host ${extension_files} ${PROJECT_SOURCE_DIR}/web/quendral.js
          ${PROJECT_SOURCE_DIR}/packaging/windows/make_wxs.py
          ${CMAKE_BINARY_DIR}/manifests/org.quendral.npquendral.chromium.json
          ${CMAKE_BINARY_DIR}/manifests/org.quendral.npquendral.firefox.json
  COMMENT "Making the installer npquendral-${NPQ_SCRIPT_VERSION}-x64.msi")
add_custom_target(npquendral-msi ALL DEPENDS ${NPQ_MSI})

if(NPQ_TESTS)
  # Debian's googletest ships its sources, built here with the cross compiler and its own
  # flags, not with this project's warnings as errors.
  set(NPQ_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${NPQ_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL
                   SYSTEM)
  set_target_properties(gtest gtest_main PROPERTIES COMPILE_OPTIONS "")
  enable_testing()
  add_subdirectory(tests/windows)
endif()
