# CPack post-build script: every archive written again in a fixed order with
# fixed owners (release_archive.py), then SHA256SUMS beside the archives, in
# the format that `sha256sum -c` and `shasum -a 256 -c` read. A Linux release
# first packs the macOS kit of its cross build into the same directory, so
# that one release gives both archives and one checksum file.
set(packages ${CPACK_PACKAGE_FILES})
if(NOT "${CPACK_LAUNCHER_MACOS_KIT}" STREQUAL "")
  execute_process(COMMAND "${CMAKE_CPACK_COMMAND}" --config "${CPACK_LAUNCHER_MACOS_KIT}/CPackConfig.cmake"
                          -B "${CPACK_PACKAGE_DIRECTORY}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Packing the macOS kit of ${CPACK_LAUNCHER_MACOS_KIT} failed")
  endif()
  file(GLOB macos_packages "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_NAME}-${CPACK_PACKAGE_VERSION}-macOS-*.tar.gz")
  list(APPEND packages ${macos_packages})
endif()
if("${CPACK_LAUNCHER_PYTHON}" STREQUAL "")
  message(WARNING "No Python 3 was found at configure time: the archives keep CPack's order of entries, "
                  "which follows the file system they were packed on, and the packer's user and group")
else()
  # SOURCE_DATE_EPOCH is set by release_normalise.cmake where a commit gives it.
  execute_process(COMMAND "${CPACK_LAUNCHER_PYTHON}" -B "${CPACK_LAUNCHER_ARCHIVE_SCRIPT}" ${CPACK_PACKAGE_FILES}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Writing ${CPACK_PACKAGE_FILES} in a fixed order failed")
  endif()
endif()
set(sums "")
foreach(package IN LISTS packages)
  file(SHA256 "${package}" hash)
  get_filename_component(name "${package}" NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${sums}")
message(STATUS "Checksums: ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS")
