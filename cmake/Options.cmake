# Every setting of the build, declared here once, each with what it is for.
# A parent project that pulls ours in (add_subdirectory, FetchContent) sets
# them as plain variables before it does, and option() and set(CACHE) leave
# a plain variable as it stands. Two of CMake's own settings are not here:
# CMAKE_OSX_DEPLOYMENT_TARGET and CMAKE_OSX_ARCHITECTURES must be set before
# project() to take effect, so CMakeLists.txt sets them above it.

# The build type is the parent project's to choose when ours is pulled in;
# built on its own, the kit is built as it is shipped.
get_property(is_multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
if(PROJECT_IS_TOP_LEVEL AND NOT is_multi_config AND NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

# Compiled into the launcher and launcher-check as it stands: the path every
# failed launch shows its dialog through. The demo and the tests point it at
# a stand-in; an install refuses a runner inside the build tree.
set(LAUNCHER_DIALOG_RUNNER "/usr/bin/osascript" CACHE STRING
    "Path of the program that shows the failure dialog")

# Off by default, so that a compiler newer than ours does not stop a
# consumer's build; the presets that ship, test or fuzz turn it on.
option(LAUNCHER_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

# The tests need GoogleTest, except in a macOS cross build, which only takes
# its results apart. Without it a plain configure still builds and installs
# the kit; the test preset asks for the tests and so still requires it. A
# parent project gets neither tests nor demo unless it asks.
set(launcher_tests_default ${PROJECT_IS_TOP_LEVEL})
if(PROJECT_IS_TOP_LEVEL AND NOT DEFINED LAUNCHER_BUILD_TESTS AND NOT (CMAKE_CROSSCOMPILING AND APPLE))
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    set(launcher_tests_default OFF)
    message(STATUS "Tests are off: GoogleTest was not found (script/bootstrap installs it; "
                   "then configure with -DLAUNCHER_BUILD_TESTS=ON, or use the test preset)")
  endif()
endif()
option(LAUNCHER_BUILD_TESTS "Build the tests" ${launcher_tests_default})
option(LAUNCHER_BUILD_DEMO "Build the demo bundle" ${PROJECT_IS_TOP_LEVEL})

# Builds made to find faults rather than to ship: every target under the
# sanitizers (the asan preset), the libFuzzer targets (the fuzz preset), and
# the launch-time benchmark against the shared-runtime launcher (the bench
# preset).
option(LAUNCHER_SANITIZE "Build everything with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(LAUNCHER_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
option(LAUNCHER_BUILD_BENCH "Build the launch-time benchmark (Linux)" OFF)

# Linked statically, a launch skips the dynamic loader's mapping and
# relocating of the C and C++ runtimes (launcher/CMakeLists.txt says what that
# costs); the benchmark turns it off for one launcher it compares with. Never
# on macOS, nor with the sanitizers.
option(LAUNCHER_STATIC_LINK "On Linux, link the launcher statically (C and C++ runtime)" ON)

# What a bundle's Contents/MacOS executable is, outside an Apple build (on a
# Mac it is the launcher built there, for the architectures asked for): the
# universal launcher by default, since bundles go to Macs; host for bundles
# that start on this machine only, as the demo and the tests make
# (UniversalLauncher.cmake says what each choice builds).
if(NOT APPLE)
  set(LAUNCHER_BUNDLE_EXECUTABLE universal CACHE STRING
      "What a bundle's Contents/MacOS executable is: universal (the macOS launcher, cross-built with zig) or host (the launcher built for this machine, which no Mac starts)")
  set_property(CACHE LAUNCHER_BUNDLE_EXECUTABLE PROPERTY STRINGS universal host)
endif()
