# The executable every bundle gets, whoever lays it out: a bundle goes to
# Macs, so outside an Apple build it is the universal (arm64 and x86_64)
# launcher, cross-built from these sources with zig (cmake/macos/) in a build
# of its own below this one. A bundle around the launcher built for this host
# starts only on this host: the demo and the tests ask for it with
#   -DLAUNCHER_BUNDLE_EXECUTABLE=host
# and every bundle made so says it, at configure time, in its Info.plist
# (no LSArchitecturePriority) and in `launcher-bundle check`.
#
# Sets, as global properties, for add_launcher_bundle and the install:
#   KORVANE_LAUNCHER_BUNDLE_FILE          the file a bundle copies
#   KORVANE_LAUNCHER_BUNDLE_TARGET        the target that makes it
#   KORVANE_LAUNCHER_BUNDLE_ARCHITECTURES its Mach-O architectures, none for host
#   KORVANE_LAUNCHER_MACOS_KIT            the cross build's directory (universal only)

if(APPLE)
  # Built here, for the architectures asked for: a Mach-O file already.
  set_property(GLOBAL PROPERTY KORVANE_LAUNCHER_BUNDLE_FILE "$<TARGET_FILE:launcher>")
  set_property(GLOBAL PROPERTY KORVANE_LAUNCHER_BUNDLE_TARGET launcher)
  set_property(GLOBAL PROPERTY KORVANE_LAUNCHER_BUNDLE_ARCHITECTURES "${CMAKE_OSX_ARCHITECTURES}")
  return()
endif()

# LAUNCHER_BUNDLE_EXECUTABLE is declared with the other options (Options.cmake).
if(LAUNCHER_BUNDLE_EXECUTABLE STREQUAL "host")
  set_property(GLOBAL PROPERTY KORVANE_LAUNCHER_BUNDLE_FILE "$<TARGET_FILE:launcher>")
  set_property(GLOBAL PROPERTY KORVANE_LAUNCHER_BUNDLE_TARGET launcher)
  set_property(GLOBAL PROPERTY KORVANE_LAUNCHER_BUNDLE_ARCHITECTURES "")
  message(STATUS "korvane_launcher: bundles get the launcher built for this host (${CMAKE_SYSTEM_NAME} "
                 "${CMAKE_SYSTEM_PROCESSOR}, LAUNCHER_BUNDLE_EXECUTABLE=host): they start only on this host, "
                 "never on a Mac")
  return()
elseif(NOT LAUNCHER_BUNDLE_EXECUTABLE STREQUAL "universal")
  message(FATAL_ERROR "LAUNCHER_BUNDLE_EXECUTABLE is universal or host, not \"${LAUNCHER_BUNDLE_EXECUTABLE}\"")
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/macos/zig_driver.py" --check
                RESULT_VARIABLE toolchain_missing OUTPUT_VARIABLE toolchain_report ERROR_VARIABLE toolchain_report)
if(toolchain_missing)
  message(FATAL_ERROR "A bundle's executable is the universal macOS launcher, cross-built here with zig, and "
                      "the cross toolchain is incomplete:\n${toolchain_report}"
                      "Install it with script/macos (from the launcher's sources), or take the launcher of a "
                      "release archive (find_package(korvane_launcher)). For bundles that start only on this "
                      "host, as the demo and the tests make, configure with -DLAUNCHER_BUNDLE_EXECUTABLE=host.")
endif()

# The launcher's own build, whatever this one's build type and compiler: the
# release flags, both slices, the same dialog runner. The top-level project
# builds the whole macOS kit, which its release packs beside its own.
include(ExternalProject)
set(macos_kit "${PROJECT_BINARY_DIR}/macos-kit")
if(PROJECT_IS_TOP_LEVEL)
  set(macos_kit_build BUILD_COMMAND "${CMAKE_COMMAND}" --build <BINARY_DIR> --parallel 4)
else()
  set(macos_kit_build BUILD_COMMAND "${CMAKE_COMMAND}" --build <BINARY_DIR> --target launcher)
endif()
ExternalProject_Add(korvane_launcher_universal
  SOURCE_DIR "${PROJECT_SOURCE_DIR}"
  BINARY_DIR "${macos_kit}"
  PREFIX "${PROJECT_BINARY_DIR}/macos-kit-steps"
  LIST_SEPARATOR |
  CMAKE_ARGS
    "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/macos/toolchain.cmake"
    -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_OSX_ARCHITECTURES=arm64|x86_64"
    -DLAUNCHER_BUILD_TESTS=OFF
    -DLAUNCHER_BUILD_DEMO=OFF
    "-DLAUNCHER_DIALOG_RUNNER=${LAUNCHER_DIALOG_RUNNER}"
    "-DLAUNCHER_WARNINGS_AS_ERRORS=${LAUNCHER_WARNINGS_AS_ERRORS}"
  ${macos_kit_build}
  INSTALL_COMMAND ""
  # Its sources are ours: the cross build decides itself what is out of date.
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS "${macos_kit}/launcher/launcher")
set_property(GLOBAL PROPERTY KORVANE_LAUNCHER_BUNDLE_FILE "${macos_kit}/launcher/launcher")
set_property(GLOBAL PROPERTY KORVANE_LAUNCHER_BUNDLE_TARGET korvane_launcher_universal)
set_property(GLOBAL PROPERTY KORVANE_LAUNCHER_BUNDLE_ARCHITECTURES arm64 x86_64)
set_property(GLOBAL PROPERTY KORVANE_LAUNCHER_MACOS_KIT "${macos_kit}")
message(STATUS "korvane_launcher: bundles get the universal macOS launcher (arm64, x86_64), cross-built "
               "into ${macos_kit}")
