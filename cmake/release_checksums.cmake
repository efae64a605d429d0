# CPack post-build script: SHA256SUMS beside the archives, in the format that
# `sha256sum -c` and `shasum -a 256 -c` read. A Linux release first packs the
# macOS kit of its cross build into the same directory, so that one release
# gives both archives and one checksum file.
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
set(sums "")
foreach(package IN LISTS packages)
  file(SHA256 "${package}" hash)
  get_filename_component(name "${package}" NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE "${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS" "${sums}")
message(STATUS "Checksums: ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS")
