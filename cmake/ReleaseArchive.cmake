# The kit as a release archive, packed by CPack (the release preset's package
# step, or `cpack` in a build directory):
#   korvane-launcher-<version>-<system>-<arch>.tar.gz  and  SHA256SUMS
# <system>-<arch> is Linux-x86_64, Linux-aarch64, ... for a Linux build and
# macOS-universal for the arm64 and x86_64 Mach-O kit. The archive holds one
# directory of that name, an entry of its own with mode 0755, with bin/
# (launcher-bundle and launcher-check), libexec/korvane-launcher/ (the
# universal launcher), share/man/man1/, share/doc/ and
# lib/cmake/korvane_launcher/, every mode and link as installed. A Linux
# release packs the macOS kit of its cross build (UniversalLauncher.cmake)
# beside its own, with one SHA256SUMS for both.

if(APPLE)
  set(launcher_archive_system macOS)
  if("arm64" IN_LIST CMAKE_OSX_ARCHITECTURES AND "x86_64" IN_LIST CMAKE_OSX_ARCHITECTURES)
    set(launcher_archive_arch universal)
  else()
    string(REPLACE ";" "-" launcher_archive_arch "${CMAKE_OSX_ARCHITECTURES}")
  endif()
else()
  set(launcher_archive_system "${CMAKE_SYSTEM_NAME}")
  set(launcher_archive_arch "${CMAKE_SYSTEM_PROCESSOR}")
endif()

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME korvane-launcher)
set(CPACK_PACKAGE_VENDOR "The korvane launcher authors")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_FILE_NAME "korvane-launcher-${PROJECT_VERSION}-${launcher_archive_system}-${launcher_archive_arch}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# The top directory is installed into like any other, so that it is an entry
# of the archive with its mode, 0755 (kit_install_modes), and an unpack under
# umask 077 does not leave it 0700.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX "/${CPACK_PACKAGE_FILE_NAME}")
# The kit alone: the demo's bundles and launcher-check's component stay out.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")
# Nothing of the build machine in the archive: every entry's time is the
# source's (SOURCE_DATE_EPOCH, else the time of the checked-out commit, see
# release_normalise.cmake); the order of the entries and their owner (root)
# are fixed once CPack has packed them (release_archive.py, run by
# release_checksums.cmake), since CPack follows the file system's order and
# writes the packer's user.
set(launcher_source_date "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE launcher_source_date OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_failed ERROR_QUIET)
  if(git_failed)
    set(launcher_source_date "")
  endif()
endif()
set(CPACK_LAUNCHER_SOURCE_DATE "${launcher_source_date}")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/release_normalise.cmake")
get_property(CPACK_LAUNCHER_MACOS_KIT GLOBAL PROPERTY KORVANE_LAUNCHER_MACOS_KIT)
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/release_checksums.cmake")
set(CPACK_LAUNCHER_ARCHIVE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/release_archive.py")
find_package(Python3 QUIET COMPONENTS Interpreter)
set(CPACK_LAUNCHER_PYTHON "")
if(Python3_Interpreter_FOUND)
  set(CPACK_LAUNCHER_PYTHON "${Python3_EXECUTABLE}")
endif()
include(CPack)
