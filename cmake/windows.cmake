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

# The core's layers on the Windows side of the platform interfaces (the object libraries of
# CMakeLists.txt, each seeing only the layers below it), as a library for the host and the
# tests, which may include any of its headers.
add_library(quendral_core STATIC ${NPQ_CORE_OBJECTS})
target_include_directories(quendral_core PUBLIC src ${NPQ_GENERATED_DIR})
target_link_libraries(quendral_core PUBLIC winhttp)
# Pictures fitted to the unit with the Windows Imaging Component, for the host: the system's
# part sees only the platform layer, the rules the unit's and their own.
npq_layer(fit_platform SOURCES src/platform/image_fitting_wic.cpp SEES platform)
npq_layer(fit SOURCES ${NPQ_FIT_SOURCES} SEES platform diag device unit net transfer fit)
add_library(quendral_fit STATIC $<TARGET_OBJECTS:npq_fit_platform> $<TARGET_OBJECTS:npq_fit>)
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

# The host from the core's objects and the fitting's, so that its sources see only the layers
# below them.
add_executable(npquendral-host ${NPQ_HOST_SOURCES} $<TARGET_OBJECTS:npq_process>
               ${NPQ_CORE_OBJECTS} $<TARGET_OBJECTS:npq_fit_platform> $<TARGET_OBJECTS:npq_fit>)
npq_sees(npquendral-host ${NPQ_CORE_LAYERS} fit messaging)
target_link_libraries(npquendral-host PRIVATE winhttp ole32 oleaut32 npq_simdjson)
set_target_properties(npquendral-host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The installers, each an MSI of the host (under a name of its build), its manifests (naming
# the host beside them), the extension and the page library: one per user, asking for no
# administrator, and one per machine, into Program Files with HKLM keys, for machines whose
# policy allows no per-user hosts. Their version is the release version, which Windows
# Installer takes only within 255.255.65535.
if(NOT PROJECT_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" OR CMAKE_MATCH_1 GREATER 255
   OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
  message(FATAL_ERROR "NPQ_RELEASE_VERSION must be X.Y.Z, X and Y at most 255, Z at most 65535 "
                      "(this is \"${PROJECT_VERSION}\")")
endif()
set(NPQ_HELP_URL "https://npquendral.example/help" CACHE STRING
    "The help link of the installers' entry in Apps, and of the signatures")
set(NPQ_MSI ${CMAKE_BINARY_DIR}/npquendral-${PROJECT_VERSION}-x64.msi)
set(NPQ_MSI_MACHINE ${CMAKE_BINARY_DIR}/npquendral-${PROJECT_VERSION}-x64-per-machine.msi)
set(msi_stage ${CMAKE_BINARY_DIR}/msi-stage)
set(msi_icon ${CMAKE_BINARY_DIR}/npquendral.ico)
set(manifests ${PROJECT_SOURCE_DIR}/src/messaging/manifest-chromium.json.in
    ${PROJECT_SOURCE_DIR}/src/messaging/manifest-firefox.json.in)
file(GLOB_RECURSE extension_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/extension/*)
find_program(NPQ_WIXL wixl REQUIRED)
find_program(NPQ_ICOTOOL icotool REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Who signs: scripts/build-windows writes it (no secret in it), so that a build with another
# certificate, or none, makes the installers again.
set(NPQ_SIGNING ${CMAKE_BINARY_DIR}/signing)
if(NOT EXISTS ${NPQ_SIGNING})
  file(WRITE ${NPQ_SIGNING} "unsigned\n")
endif()
set(sign ${PROJECT_SOURCE_DIR}/packaging/windows/sign)
set(make_msi ${PROJECT_SOURCE_DIR}/packaging/windows/make_msi)
set(icons 16 32 48 128)
list(TRANSFORM icons PREPEND ${PROJECT_SOURCE_DIR}/extension/icons/icon-)
list(TRANSFORM icons APPEND .png)
add_custom_command(
  OUTPUT ${msi_icon}
  COMMAND ${NPQ_ICOTOOL} -c -o ${msi_icon} ${icons}
  DEPENDS ${icons}
  COMMENT "Making the installers' icon")
add_custom_command(
  OUTPUT ${NPQ_MSI} ${NPQ_MSI_MACHINE}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${msi_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${msi_stage}/web
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:npquendral-host> ${msi_stage}/
  COMMAND ${sign} ${msi_stage}/npquendral-host.exe ${NPQ_HELP_URL}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/packaging/windows/name_host.py ${msi_stage}
          ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR}/src/messaging
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${NPQ_EXTENSION_UNPACKED_DIR}
          ${msi_stage}/extension
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/web/quendral.js ${msi_stage}/web/
  COMMAND ${make_msi} user ${PROJECT_VERSION} ${msi_icon} ${NPQ_HELP_URL} ${msi_stage} ${NPQ_MSI}
  COMMAND ${sign} ${NPQ_MSI} ${NPQ_HELP_URL}
  COMMAND ${make_msi} machine ${PROJECT_VERSION} ${msi_icon} ${NPQ_HELP_URL} ${msi_stage}
          ${NPQ_MSI_MACHINE}
  COMMAND ${sign} ${NPQ_MSI_MACHINE} ${NPQ_HELP_URL}
  DEPENDS npquendral-host extension_unpacked ${NPQ_EXTENSION_UNPACKED_DIR}/manifest.json
          ${extension_files} ${PROJECT_SOURCE_DIR}/web/quendral.js
          ${PROJECT_SOURCE_DIR}/packaging/windows/make_wxs.py ${make_msi}
          ${PROJECT_SOURCE_DIR}/packaging/windows/name_host.py ${sign} ${msi_icon} ${NPQ_SIGNING}
          ${manifests}
  COMMENT "Making the installers npquendral-${PROJECT_VERSION}-x64.msi and -per-machine.msi")
add_custom_target(npquendral-msi ALL DEPENDS ${NPQ_MSI} ${NPQ_MSI_MACHINE})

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
