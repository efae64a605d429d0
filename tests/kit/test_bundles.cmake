# The bundles that assembled_bundle_test.py takes apart, assembled in the
# including directory, on Linux and in the macOS cross build alike.

# A blank, a semicolon, a UTF-8 "ä" and a byte that is not UTF-8 at all: each
# must reach launcher-target unchanged. The tests spell the same bytes out.
# Installed only when asked for, so that an install of this build (the kit)
# holds no test fixtures: cmake --install <build> --component launcher-tests
set(_launcher_bundle_install_options COMPONENT launcher-tests EXCLUDE_FROM_ALL)
string(ASCII 233 latin1_e_acute)
# Relative, as a user writes it: resolved from the including directory.
file(RELATIVE_PATH bundle_test_icon "${CMAKE_CURRENT_SOURCE_DIR}"
     "${CMAKE_CURRENT_LIST_DIR}/fixtures/korvane icon.icns")
add_launcher_bundle(NAME "Tom's Korvane & Söhne"
                    PROGRAM_DIR "${CMAKE_CURRENT_BINARY_DIR}/program dir;ä ${latin1_e_acute}"
                    IDENTIFIER org.korvane.bundle-test
                    VERSION 2.5.1
                    ICON "${bundle_test_icon}")
# Only what is required: no icon, the identifier and version defaults.
add_launcher_bundle(NAME Plain PROGRAM_DIR /nonexistent/plain)
unset(_launcher_bundle_install_options)
