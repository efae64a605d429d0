# Lays out a bundle at build time for add_launcher_bundle:
#   cmake -DBUNDLE=<dir.app> -DSTAGE=<dir> -DEXECUTABLE=<name> -DLAUNCHER=<file>
#         -DARCHITECTURES=<arch,...> [-DICON=<file> -DICON_NAME=<name>]
#         [-DSEAL_TOOL=<launcher-bundle>] -P lay_out.cmake
# With SEAL_TOOL the laid-out bundle is then sealed ad hoc by
# `launcher-bundle seal`, the tool's own seal.
# ARCHITECTURES are those the staged Info.plist lists, "" for none: the
# launcher's own header must name the same, or nothing is laid out.
# STAGE holds Info.plist, PkgInfo and launcher-target. The tree is made anew,
# so that nothing of an earlier layout (an icon since dropped) stays behind,
# and every mode is set here: cmake -E copy and make_directory would leave
# the build's umask in the bundle (0777 and 0666 under umask 000), and
# install(DIRECTORY) would carry it on into the installed one.

function(_lay_out_directory path)
  file(MAKE_DIRECTORY "${path}")
  file(CHMOD "${path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                   WORLD_READ WORLD_EXECUTE)
endfunction()

function(_lay_out_file from to mode)
  file(COPY_FILE "${from}" "${to}")
  if(mode STREQUAL "executable")
    file(CHMOD "${to}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                   WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${to}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/macho_architectures.cmake")
_launcher_bundle_macho_architectures(found "${LAUNCHER}")
string(REPLACE "," ";" listed "${ARCHITECTURES}")
list(SORT listed)
list(SORT found)
if(NOT found STREQUAL listed)
  string(REPLACE ";" "," found "${found}")
  if(found STREQUAL "")
    set(found "none: it is no Mach-O file")
  endif()
  message(FATAL_ERROR "Not laying out ${BUNDLE}: its Info.plist lists the architectures "
                      "\"${ARCHITECTURES}\", but the launcher ${LAUNCHER} has ${found}.")
endif()

file(REMOVE_RECURSE "${BUNDLE}")
_lay_out_directory("${BUNDLE}")
_lay_out_directory("${BUNDLE}/Contents")
_lay_out_directory("${BUNDLE}/Contents/MacOS")
_lay_out_directory("${BUNDLE}/Contents/Resources")
_lay_out_file("${STAGE}/Info.plist" "${BUNDLE}/Contents/Info.plist" data)
_lay_out_file("${STAGE}/PkgInfo" "${BUNDLE}/Contents/PkgInfo" data)
_lay_out_file("${LAUNCHER}" "${BUNDLE}/Contents/MacOS/${EXECUTABLE}" executable)
_lay_out_file("${STAGE}/launcher-target" "${BUNDLE}/Contents/Resources/launcher-target" data)
if(DEFINED ICON AND NOT ICON STREQUAL "")
  _lay_out_file("${ICON}" "${BUNDLE}/Contents/Resources/${ICON_NAME}" data)
endif()
if(DEFINED SEAL_TOOL AND NOT SEAL_TOOL STREQUAL "")
  # As create does, a launcher that cannot be signed (65: its slices leave no
  # room for a signature, say) leaves the bundle unsealed with a warning.
  execute_process(COMMAND "${SEAL_TOOL}" seal "${BUNDLE}" RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed STREQUAL "65")
    message(WARNING "${BUNDLE} is left unsealed: ${why}")
  elseif(failed)
    message(FATAL_ERROR "Could not seal ${BUNDLE}: ${SEAL_TOOL} seal ended with ${failed}: ${why}")
  endif()
endif()
