# _launcher_bundle_macho_architectures(<out> <file>)
#
# The architectures ("arm64", "x86_64", in header order) named in the Mach-O
# header of <file>, universal or thin; empty for anything else (a launcher
# built for Linux) and a slice of another CPU is left out: what the bundle's
# Info.plist may list, as `launcher-bundle create` reads it from the same
# header with the tools' Mach-O reader (tools/launcher-bundle/
# launcher_architectures.cpp). They agree on every whole header; of a
# universal table cut short this lists the entries there are where the tool
# lists none and warns, a file that no Mac starts either way.
include_guard(GLOBAL)

function(_launcher_bundle_macho_cpu out hex)
  if(hex STREQUAL "0100000c")
    set(${out} arm64 PARENT_SCOPE)
  elseif(hex STREQUAL "01000007")
    set(${out} x86_64 PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

function(_launcher_bundle_macho_architectures out file)
  set(found "")
  if(EXISTS "${file}" AND NOT IS_DIRECTORY "${file}")
    file(READ "${file}" head LIMIT 4096 HEX)
    string(LENGTH "${head}" digits)
    if(digits GREATER_EQUAL 16)
      string(SUBSTRING "${head}" 0 8 magic)
      if(magic STREQUAL "cafebabe" OR magic STREQUAL "cafebabf")
        # Big-endian: a count, then one entry per slice, its CPU type first.
        set(entry 40)
        if(magic STREQUAL "cafebabf")
          set(entry 64)
        endif()
        string(SUBSTRING "${head}" 8 8 count)
        math(EXPR count "0x${count}")
        set(at 16)
        while(count GREATER 0)
          math(EXPR end "${at} + ${entry}")
          if(end GREATER digits)
            break()
          endif()
          string(SUBSTRING "${head}" ${at} 8 cpu)
          _launcher_bundle_macho_cpu(arch "${cpu}")
          if(NOT arch STREQUAL "")
            list(APPEND found ${arch})
          endif()
          set(at ${end})
          math(EXPR count "${count} - 1")
        endwhile()
      elseif(magic STREQUAL "cffaedfe")
        # A thin 64-bit file, little-endian: its CPU type's bytes reversed.
        string(SUBSTRING "${head}" 8 8 le)
        string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" cpu "${le}")
        _launcher_bundle_macho_cpu(arch "${cpu}")
        if(NOT arch STREQUAL "")
          list(APPEND found ${arch})
        endif()
      endif()
    endif()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
