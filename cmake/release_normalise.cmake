# CPack pre-build script, run on the installed tree before it is packed: every
# entry takes the source's time, so that two builds of one commit give the
# same archive wherever and whenever they are made.
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(source_date "$ENV{SOURCE_DATE_EPOCH}")
else()
  set(source_date "${CPACK_LAUNCHER_SOURCE_DATE}")
endif()
if(source_date STREQUAL "")
  message(STATUS "Neither SOURCE_DATE_EPOCH nor a git checkout: the archive keeps the build's file times")
  return()
endif()
# string(TIMESTAMP) reads SOURCE_DATE_EPOCH in place of the clock.
set(ENV{SOURCE_DATE_EPOCH} "${source_date}")
string(TIMESTAMP stamp "%Y%m%d%H%M.%S" UTC)
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
list(APPEND entries "${CPACK_TEMPORARY_DIRECTORY}")
# touch -h: a link's own time, not its target's; -t is read in TZ.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env TZ=UTC touch -h -t "${stamp}" ${entries}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not set the times of the packed files to ${stamp}")
endif()
