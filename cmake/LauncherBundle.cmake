# add_launcher_bundle(NAME <name> PROGRAM_DIR <dir>
#                     [IDENTIFIER <reverse-dns id>] [VERSION <x.y.z>] [ICON <file.icns>])
#
# Assembles <name>.app in the calling directory's binary directory around the
# launcher:
#   <name>.app/Contents/Info.plist
#   <name>.app/Contents/PkgInfo                      "APPL????"
#   <name>.app/Contents/MacOS/<name>                 the launcher
#   <name>.app/Contents/Resources/launcher-target    PROGRAM_DIR and one LF
#   <name>.app/Contents/Resources/<icon file name>   only with ICON
# and installs it into the root of the install prefix. The build target is
# called <name>.app, with every character other than A-Z a-z 0-9 _ . + -
# replaced by "_". IDENTIFIER defaults to com.example.<name>, VERSION to the
# calling project's version or 1.0.0.
#
# With the installed kit (find_package(korvane_launcher CONFIG)) the tree is
# laid out around the kit's launcher and nothing is compiled, whatever the
# platform. Built together with the launcher's sources, on Apple platforms the
# bundle is CMake's own MACOSX_BUNDLE executable, built from those sources with
# the same LAUNCHER_DIALOG_RUNNER, when the calling directory has C++ enabled;
# otherwise, and on every other platform, the same tree is laid out with a
# copy of the `launcher` target, so that the layout can be built and tested on
# any machine. `launcher-bundle create` lays out the same files from the same
# templates (launcher-bundle/).

include_guard(GLOBAL)

# The launcher refuses nothing, but it reads only the first line of
# launcher-target and trims bytes 0x00 to 0x20 from both of its ends: a value it
# would read differently from what was written is refused here, at configure
# time, instead of failing silently on the user's machine.
function(_launcher_bundle_check_program_dir dir)
  if(dir STREQUAL "")
    message(FATAL_ERROR "add_launcher_bundle: PROGRAM_DIR is required")
  endif()
  if(NOT dir MATCHES "^/")
    message(FATAL_ERROR "add_launcher_bundle: PROGRAM_DIR must be an absolute path "
                        "(the launcher resolves a relative one from wherever it was started): ${dir}")
  endif()
  if(dir MATCHES "\\\\$")
    message(FATAL_ERROR "add_launcher_bundle: PROGRAM_DIR must not end in a backslash (the launcher "
                        "adds no \"/\" after one, so it would look for the directory's name plus korvane): ${dir}")
  endif()
  if(dir MATCHES "[\r\n]")
    message(FATAL_ERROR "add_launcher_bundle: PROGRAM_DIR must not hold a line break")
  endif()
  string(LENGTH "${dir}" length)
  math(EXPR last "${length} - 1")
  string(SUBSTRING "${dir}" ${last} 1 last_char)
  string(ASCII 33 first_kept)
  if(last_char STRLESS first_kept)
    message(FATAL_ERROR "add_launcher_bundle: PROGRAM_DIR must not end in a blank or a "
                        "control character (the launcher would trim it): \"${dir}\"")
  endif()
endfunction()

# The bundle's file names end up in CMake lists, build rules and install
# scripts: CMake allows no # < > in build outputs, and writes " \ $ into its
# install scripts unescaped.
function(_launcher_bundle_check_file_name what value)
  if(value STREQUAL "" OR value MATCHES "[/;#<>\"\\$]" OR value STREQUAL "." OR value STREQUAL "..")
    message(FATAL_ERROR "add_launcher_bundle: ${what} must be a file name without / \\ ; # < > \" $: ${value}")
  endif()
  foreach(code RANGE 1 31)
    string(ASCII ${code} control)
    string(FIND "${value}" "${control}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "add_launcher_bundle: ${what} must not hold control characters")
    endif()
  endforeach()
endfunction()

# "$" and "@" become character references too: on Apple platforms CMake runs
# the Info.plist through its own variable substitution, which then finds
# nothing to replace, whatever the bundle is called.
function(_launcher_bundle_xml_escape out value)
  string(REPLACE "&" "&amp;" value "${value}")
  string(REPLACE "<" "&lt;" value "${value}")
  string(REPLACE ">" "&gt;" value "${value}")
  string(REPLACE "\"" "&quot;" value "${value}")
  string(REPLACE "'" "&apos;" value "${value}")
  string(REPLACE "$" "&#36;" value "${value}")
  string(REPLACE "@" "&#64;" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Rewrites `path` only when its bytes change, so that an unchanged bundle is
# not assembled again on every configure. file(WRITE) writes the string's bytes
# as they are: no encoding, no line-end conversion.
function(_launcher_bundle_write path content)
  file(WRITE "${path}.new" "${content}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
endfunction()

# The bundle's Info.plist from the template that `launcher-bundle create`
# embeds; launcher-bundle/README gives the template's rules.
function(_launcher_bundle_info_plist out)
  set(options NAME IDENTIFIER VERSION ICON_FILE)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "${options};ARCHITECTURES" "")
  file(READ "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/launcher-bundle/Info.plist.in" plist)

  if("${P_ICON_FILE}" STREQUAL "")
    string(REGEX REPLACE "@IF_ICON@[^\n]*\n" "" plist "${plist}")
  else()
    string(REPLACE "@IF_ICON@" "" plist "${plist}")
  endif()

  # Apple silicon first; any other architecture the launcher is built for
  # (a universal build adds x86_64) follows in the order given.
  set(architectures arm64)
  foreach(arch IN LISTS P_ARCHITECTURES)
    if(NOT arch IN_LIST architectures)
      list(APPEND architectures "${arch}")
    endif()
  endforeach()
  string(REGEX MATCH "@EACH_ARCH@[^\n]*\n" arch_marker_line "${plist}")
  string(REPLACE "@EACH_ARCH@" "" arch_line "${arch_marker_line}")
  set(arch_lines "")
  foreach(arch IN LISTS architectures)
    _launcher_bundle_xml_escape(arch "${arch}")
    string(REPLACE "@ARCH@" "${arch}" line "${arch_line}")
    string(APPEND arch_lines "${line}")
  endforeach()
  string(REPLACE "${arch_marker_line}" "${arch_lines}" plist "${plist}")

  # Last, so that nothing a value holds is taken for a marker; the escape
  # turns every "@" into a character reference.
  foreach(key IN LISTS options)
    _launcher_bundle_xml_escape(value "${P_${key}}")
    string(REPLACE "@${key}@" "${value}" plist "${plist}")
  endforeach()
  set(${out} "${plist}" PARENT_SCOPE)
endfunction()

function(add_launcher_bundle)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "NAME;PROGRAM_DIR;IDENTIFIER;VERSION;ICON" "")
  if(DEFINED ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_launcher_bundle: unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  _launcher_bundle_check_file_name(NAME "${ARG_NAME}")
  _launcher_bundle_check_program_dir("${ARG_PROGRAM_DIR}")
  set(name "${ARG_NAME}")
  string(REGEX REPLACE "[^A-Za-z0-9_.+-]" "_" target "${name}.app")

  if(DEFINED ARG_IDENTIFIER)
    set(identifier "${ARG_IDENTIFIER}")
  else()
    string(REGEX REPLACE "[^A-Za-z0-9-]" "-" identifier "${name}")
    set(identifier "com.example.${identifier}")
  endif()
  # The characters the system accepts in a bundle identifier.
  if(NOT identifier MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
    message(FATAL_ERROR "add_launcher_bundle: IDENTIFIER must be reverse-DNS "
                        "(letters, digits, \"-\", separated by \".\"): \"${identifier}\"")
  endif()

  if(DEFINED ARG_VERSION)
    set(version "${ARG_VERSION}")
  elseif(DEFINED PROJECT_VERSION AND NOT PROJECT_VERSION STREQUAL "")
    set(version "${PROJECT_VERSION}")
  else()
    set(version "1.0.0")
  endif()
  # CFBundleShortVersionString is at most three non-negative integers.
  if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "add_launcher_bundle: VERSION must be x, x.y or x.y.z: \"${version}\"")
  endif()

  set(icon "")
  set(icon_name "")
  if(DEFINED ARG_ICON)
    get_filename_component(icon "${ARG_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${icon}" OR IS_DIRECTORY "${icon}")
      message(FATAL_ERROR "add_launcher_bundle: ICON is not a file: ${icon}")
    endif()
    get_filename_component(icon_name "${icon}" NAME)
    _launcher_bundle_check_file_name(ICON "${icon_name}")
    if(icon_name STREQUAL "launcher-target")
      message(FATAL_ERROR "add_launcher_bundle: ICON must not be called launcher-target")
    endif()
  endif()

  # From the installed kit (find_package) the bundle is laid out around the
  # kit's launcher and nothing is compiled; in a build of the launcher's own
  # sources, around the `launcher` target.
  if(TARGET korvane_launcher::launcher)
    set(from_kit TRUE)
    get_target_property(launcher_file korvane_launcher::launcher IMPORTED_LOCATION)
    set(launcher_depends "${launcher_file}")
    set(architectures ${KORVANE_LAUNCHER_ARCHITECTURES})
  elseif(DEFINED _launcher_bundle_launcher_target OR TARGET launcher)
    # The demo puts its bundles around a launcher of its own.
    set(launcher_target launcher)
    if(DEFINED _launcher_bundle_launcher_target)
      set(launcher_target "${_launcher_bundle_launcher_target}")
    endif()
    set(from_kit FALSE)
    set(launcher_file "$<TARGET_FILE:${launcher_target}>")
    set(launcher_depends ${launcher_target})
    set(architectures ${CMAKE_OSX_ARCHITECTURES})
  else()
    message(FATAL_ERROR "add_launcher_bundle: the launcher project must be added first")
  endif()

  # Configure-time copies of the generated files; the build copies them into
  # the bundle.
  set(stage "${CMAKE_CURRENT_BINARY_DIR}/.launcher-bundle/${target}")
  file(MAKE_DIRECTORY "${stage}")
  _launcher_bundle_write("${stage}/launcher-target" "${ARG_PROGRAM_DIR}\n")
  file(COPY_FILE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/launcher-bundle/PkgInfo" "${stage}/PkgInfo" ONLY_IF_DIFFERENT)
  _launcher_bundle_info_plist(plist NAME "${name}" IDENTIFIER "${identifier}"
                              VERSION "${version}" ICON_FILE "${icon_name}"
                              ARCHITECTURES "${architectures}")
  _launcher_bundle_write("${stage}/Info.plist" "${plist}")

  set(bundle "${CMAKE_CURRENT_BINARY_DIR}/${name}.app")
  # CMake's own bundle needs a C++ compiler in the calling directory, which a
  # project packaging a program written in anything else need not have
  # enabled; that project gets the laid-out tree, which is the same.
  if(APPLE AND DEFINED CMAKE_CXX_COMPILE_OBJECT AND NOT from_kit)
    # The same sources and dialog runner as the `launcher` target, built as the
    # bundle's own executable so that Xcode, codesign and install(BUNDLE) see
    # a regular application target.
    add_launcher_executable(${target} "${LAUNCHER_DIALOG_RUNNER}")
    # CMake only ever adds to a bundle's Resources: whatever an earlier
    # configure put there and this one does not (an icon since dropped or
    # renamed) goes now, as the laid-out tree below is made anew each build.
    file(GLOB stale_resources LIST_DIRECTORIES true "${bundle}/Contents/Resources/*")
    list(REMOVE_ITEM stale_resources "${bundle}/Contents/Resources/launcher-target")
    if(NOT icon_name STREQUAL "")
      list(REMOVE_ITEM stale_resources "${bundle}/Contents/Resources/${icon_name}")
    endif()
    if(stale_resources)
      file(REMOVE_RECURSE ${stale_resources})
    endif()
    target_sources(${target} PRIVATE "${stage}/launcher-target" ${icon})
    set_source_files_properties("${stage}/launcher-target" ${icon}
                                PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
    set_target_properties(${target} PROPERTIES
      MACOSX_BUNDLE ON
      OUTPUT_NAME "${name}"
      MACOSX_BUNDLE_INFO_PLIST "${stage}/Info.plist"
      RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    # Only the Xcode generator writes PkgInfo by itself.
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy "${stage}/PkgInfo" "$<TARGET_BUNDLE_CONTENT_DIR:${target}>/PkgInfo"
      VERBATIM)
    install(TARGETS ${target} BUNDLE DESTINATION . ${_launcher_bundle_install_options})
  else()
    set(outputs
      "${bundle}/Contents/Info.plist"
      "${bundle}/Contents/PkgInfo"
      "${bundle}/Contents/MacOS/${name}"
      "${bundle}/Contents/Resources/launcher-target")
    set(icon_arguments "")
    if(NOT icon STREQUAL "")
      list(APPEND outputs "${bundle}/Contents/Resources/${icon_name}")
      set(icon_arguments "-DICON=${icon}" "-DICON_NAME=${icon_name}")
    endif()
    add_custom_command(OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} "-DBUNDLE=${bundle}" "-DSTAGE=${stage}" "-DEXECUTABLE=${name}"
              "-DLAUNCHER=${launcher_file}" ${icon_arguments}
              -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/launcher-bundle/lay_out.cmake"
      DEPENDS "${launcher_depends}" "${stage}/Info.plist" "${stage}/PkgInfo" "${stage}/launcher-target" ${icon}
              "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/launcher-bundle/lay_out.cmake"
      COMMENT "Assembling ${name}.app"
      VERBATIM)
    add_custom_target(${target} ALL DEPENDS ${outputs})
    # The modes are given, not taken from the build tree, which a build
    # under another umask may have left behind.
    install(DIRECTORY "${bundle}" DESTINATION .
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
      DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
      ${_launcher_bundle_install_options}
      REGEX "/Contents/MacOS/[^/]*$"
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endfunction()
