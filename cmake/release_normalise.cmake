# CPack pre-build script, run before the installed tree is packed. CPack
# gives every archive entry the time in SOURCE_DATE_EPOCH, when set; without
# it, the time of the checked-out commit stands in, so that two builds of one
# commit give the same archive wherever and whenever they are made.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT CPACK_LAUNCHER_SOURCE_DATE STREQUAL "")
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_LAUNCHER_SOURCE_DATE}")
endif()
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(STATUS "Neither SOURCE_DATE_EPOCH nor a git checkout: the archive keeps the build's file times")
endif()
