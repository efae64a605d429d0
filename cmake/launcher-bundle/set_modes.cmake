# Gives a bundle that CMake itself built (the MACOSX_BUNDLE executable on
# Apple platforms) the modes of every other route: 0755 directories and
# launcher, 0644 files, whatever the umask of the build or of the install.
#   after the build:  cmake -DBUNDLE=<dir.app> -P set_modes.cmake
#   after install():  include(set_modes.cmake) and _launcher_bundle_set_modes(<dir.app>)

function(_launcher_bundle_set_modes bundle)
  set(executable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(data OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${bundle}/*")
  file(GLOB_RECURSE directories LIST_DIRECTORIES true "${bundle}/*")
  list(REMOVE_ITEM directories ${files})
  file(CHMOD "${bundle}" ${directories} PERMISSIONS ${executable})
  foreach(file IN LISTS files)
    if(file MATCHES "/Contents/MacOS/[^/]+$")
      file(CHMOD "${file}" PERMISSIONS ${executable})
    else()
      file(CHMOD "${file}" PERMISSIONS ${data})
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED BUNDLE)
  _launcher_bundle_set_modes("${BUNDLE}")
endif()
