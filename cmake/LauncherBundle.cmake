# add_launcher_bundle(NAME <name> PROGRAM_DIR <dir>
#                     [IDENTIFIER <reverse-dns id>] [VERSION <x.y.z>] [ICON <file.icns>]
#                     [BUNDLE_VERSION <x.y.z>] [COPYRIGHT <text>]
#                     [CATEGORY <public.app-category.kind>] [INFO_PLIST_EXTRA <file>])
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
# replaced by "_". IDENTIFIER defaults to com.example.<name>, VERSION
# (CFBundleShortVersionString) to the calling project's version or 1.0.0,
# BUNDLE_VERSION (CFBundleVersion, the build number) to VERSION. COPYRIGHT
# gives NSHumanReadableCopyright, CATEGORY LSApplicationCategoryType, and
# INFO_PLIST_EXTRA a file of <key>/value pairs added to the Info.plist's
# dictionary. Every value is checked by the rules in launcher-bundle/value_rules,
# the ones `launcher-bundle create` applies.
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
# The policies this file is written for, whoever includes it (include()
# keeps them to this file and the functions defined here).
cmake_policy(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/launcher-bundle/macho_architectures.cmake")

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

# Well-formed UTF-8, tested on the value's hex digits: every valid sequence
# is removed, and a byte that begins none is left behind, so that any residue
# means the value is not UTF-8 (an iterative replace, where one expression
# over the whole value would recurse once per character).
function(_launcher_bundle_is_utf8 out value)
  string(HEX "${value}" hex)
  set(c "[89ab][0-9a-f]")
  string(REGEX REPLACE
    "[0-7][0-9a-f]|(c[2-9a-f]|d[0-9a-f])${c}|e0[ab][0-9a-f]${c}|(e[1-9a-c]|e[ef])${c}${c}|ed[89][0-9a-f]${c}|f0[9ab][0-9a-f]${c}${c}|f[1-3]${c}${c}${c}|f48[0-9a-f]${c}${c}"
    "" residue "${hex}")
  if(residue STREQUAL "")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(_launcher_bundle_has_control out value)
  set(found FALSE)
  foreach(code RANGE 1 31)
    string(ASCII ${code} control)
    string(FIND "${value}" "${control}" at)
    if(NOT at EQUAL -1)
      set(found TRUE)
    endif()
  endforeach()
  string(ASCII 127 delete)
  string(FIND "${value}" "${delete}" at)
  if(NOT at EQUAL -1)
    set(found TRUE)
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Applies the rules of launcher-bundle/value_rules, which `launcher-bundle
# create` embeds, to `value` of `key`: the first rule it fails stops the
# configure with the rule's reason. The file's head says how a rule reads.
function(_launcher_bundle_check_value key value)
  file(READ "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/launcher-bundle/value_rules" rules)
  # Line by line without a list: a rule's pattern may hold ";".
  while(NOT rules STREQUAL "")
    string(FIND "${rules}" "\n" end)
    if(end EQUAL -1)
      set(line "${rules}")
      set(rules "")
    else()
      string(SUBSTRING "${rules}" 0 ${end} line)
      math(EXPR next "${end} + 1")
      string(SUBSTRING "${rules}" ${next} -1 rules)
    endif()
    string(FIND "${line}" "${key} " at)
    if(NOT at EQUAL 0)
      continue()
    endif()
    if(NOT line MATCHES "^[A-Z_]+ ([a-z0-9-]+) (([^ ]+) )?: (.+)$")
      message(FATAL_ERROR "add_launcher_bundle: ${key} has a rule that cannot be read: ${line}")
    endif()
    set(test "${CMAKE_MATCH_1}")
    set(pattern "${CMAKE_MATCH_3}")
    set(reason "${CMAKE_MATCH_4}")
    if(test STREQUAL "required")
      string(LENGTH "${value}" length)
      set(passes TRUE)
      if(length EQUAL 0)
        set(passes FALSE)
      endif()
    elseif(test STREQUAL "utf8")
      _launcher_bundle_is_utf8(passes "${value}")
    elseif(test STREQUAL "no-control")
      _launcher_bundle_has_control(found "${value}")
      set(passes TRUE)
      if(found)
        set(passes FALSE)
      endif()
    elseif((test STREQUAL "refuse" OR test STREQUAL "match") AND NOT pattern STREQUAL "")
      set(passes TRUE)
      # Every pattern matches at least one character: what it matched says
      # whether it was found.
      string(REGEX MATCH "${pattern}" matched "${value}")
      set(found FALSE)
      if(NOT "${matched}" STREQUAL "")
        set(found TRUE)
      endif()
      if((test STREQUAL "refuse" AND found) OR (test STREQUAL "match" AND NOT found))
        set(passes FALSE)
      endif()
    else()
      message(FATAL_ERROR "add_launcher_bundle: ${key} has a rule that cannot be read: ${line}")
    endif()
    if(NOT passes)
      message(FATAL_ERROR "add_launcher_bundle: ${key} ${reason}: \"${value}\"")
    endif()
  endwhile()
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

# The <key>/value pairs of INFO_PLIST_EXTRA, checked as `launcher-bundle
# create --info-plist-extra` checks them (tools/launcher-bundle/include/
# launcher_bundle/info_plist_extra.hpp gives the rules), with "$" and "@" in text as &#36; and
# &#64; and a final line feed; "" for a file of blanks. A refusal stops the
# configure with the same words.
function(_launcher_bundle_plist_extra out file)
  file(SIZE "${file}" size)
  if(size GREATER 65536)
    _launcher_bundle_extra_refused("${file}" "it is larger than 64 KiB")
  endif()
  file(READ "${file}" content)
  string(LENGTH "${content}" length)
  if(NOT length EQUAL size)
    # file(READ) stops at a NUL byte.
    _launcher_bundle_extra_refused("${file}" "it holds a control character other than tab and line end")
  endif()
  _launcher_bundle_is_utf8(utf8 "${content}")
  if(NOT utf8)
    _launcher_bundle_extra_refused("${file}" "it is not UTF-8")
  endif()
  string(ASCII 9 tab)
  string(ASCII 13 cr)
  string(ASCII 1 list_safe)
  string(REPLACE "${tab}" "" without_line_ends "${content}")
  string(REPLACE "\n" "" without_line_ends "${without_line_ends}")
  string(REPLACE "${cr}" "" without_line_ends "${without_line_ends}")
  _launcher_bundle_has_control(control "${without_line_ends}")
  if(control)
    _launcher_bundle_extra_refused("${file}" "it holds a control character other than tab and line end")
  endif()

  file(READ "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/launcher-bundle/Info.plist.in" template)
  string(REGEX MATCHALL "<key>[^<]*</key>" owned "${template}")
  string(REGEX REPLACE "</?key>" "" owned "${owned}")

  set(elements key string integer real date data true false array dict)
  set(leaves key string integer real date data)
  set(empty_forms true false string data array dict)
  # The open containers, innermost last: "top", "dict" or "array"; and for
  # each whether it waits for a key (1) or a value (0).
  set(kinds top)
  set(want_key 1)
  set(leaf "")
  set(leaf_text "")
  # The keys each open dictionary has so far, by depth: keys_1 the top's.
  set(keys_1 "")
  set(result "")
  set(rest "${content}")
  set(problem "")
  while(NOT rest STREQUAL "" AND problem STREQUAL "")
    string(SUBSTRING "${rest}" 0 1 first)
    if(first STREQUAL "<")
      string(FIND "${rest}" ">" end)
      if(end EQUAL -1)
        set(problem "a \"<\" is not closed by \">\"")
        break()
      endif()
      math(EXPR inner_length "${end} - 1")
      string(SUBSTRING "${rest}" 1 ${inner_length} tag)
      math(EXPR next "${end} + 1")
      string(SUBSTRING "${rest}" 0 ${next} raw)
      string(APPEND result "${raw}")
      string(SUBSTRING "${rest}" ${next} -1 rest)

      set(name "${tag}")
      set(closing FALSE)
      set(empty_form FALSE)
      if(name MATCHES "^/(.*)$")
        set(closing TRUE)
        set(name "${CMAKE_MATCH_1}")
      elseif(name MATCHES "^(.*)/$")
        set(empty_form TRUE)
        set(name "${CMAKE_MATCH_1}")
      endif()
      list(GET kinds -1 kind)
      list(GET want_key -1 waiting)
      if(NOT name IN_LIST elements)
        set(problem "<${tag}> is not an element of a property list")
      elseif(NOT leaf STREQUAL "")
        if(NOT closing OR NOT name STREQUAL leaf)
          set(problem "<${leaf}> holds an element")
        else()
          # The leaf ends here.
          string(REGEX REPLACE "&(amp|lt|gt|quot|apos|#[0-9]+|#x[0-9a-fA-F]+);" "" unreferenced "${leaf_text}")
          string(FIND "${unreferenced}" "&" bad)
          list(LENGTH kinds depth)
          _launcher_bundle_disallowed_reference(disallowed "${leaf_text}")
          string(FIND "${leaf_text}" "]]>" cdata_end)
          if(NOT bad EQUAL -1)
            set(problem "a reference other than &amp; &lt; &gt; &quot; &apos; &#N; &#xH; in \"${leaf_text}\"")
          elseif(disallowed)
            set(problem "a reference to a character that XML does not allow in \"${leaf_text}\"")
          elseif(NOT cdata_end EQUAL -1)
            # XML's one sequence of text that no reader takes as it stands.
            set(problem "\"]]>\" in \"${leaf_text}\"")
          elseif(leaf STREQUAL "key")
            # Kept in a list with any ";" as a byte the file cannot hold.
            string(REPLACE ";" "${list_safe}" listed_key "${leaf_text}")
            string(FIND "${leaf_text}" "&" referenced)
            if(NOT referenced EQUAL -1)
              set(problem "the key \"${leaf_text}\" is written with a reference")
            elseif(depth EQUAL 1 AND "${leaf_text}" IN_LIST owned)
              set(problem "it sets ${leaf_text}, which the bundle's own values set")
            elseif("${listed_key}" IN_LIST keys_${depth})
              # A reader keeps one of two equal keys, whichever it likes, in
              # any dictionary.
              set(problem "it gives the key ${leaf_text} twice")
            else()
              list(APPEND keys_${depth} "${listed_key}")
              list(POP_BACK want_key)
              list(APPEND want_key 0)
            endif()
          elseif(NOT kind STREQUAL "array")
            list(POP_BACK want_key)
            list(APPEND want_key 1)
          endif()
          set(leaf "")
        endif()
      elseif(closing)
        if(kind STREQUAL "top")
          set(problem "</${name}> closes nothing")
        elseif(NOT kind STREQUAL name)
          set(problem "</${name}> closes <${kind}>")
        elseif(kind STREQUAL "dict" AND waiting EQUAL 0)
          set(problem "<key> without a value after it")
        else()
          list(POP_BACK kinds)
          list(POP_BACK want_key)
          list(GET kinds -1 kind)
          if(NOT kind STREQUAL "array")
            list(POP_BACK want_key)
            list(APPEND want_key 1)
          endif()
        endif()
      elseif(empty_form AND NOT name IN_LIST empty_forms)
        set(problem "<${tag}> is not an element of a property list")
      elseif((name STREQUAL "true" OR name STREQUAL "false") AND NOT empty_form)
        set(problem "<${name}> must be written <${name}/>")
      elseif(name STREQUAL "key")
        if(kind STREQUAL "array" OR waiting EQUAL 0)
          set(problem "<key> where a value belongs")
        else()
          set(leaf key)
          set(leaf_text "")
        endif()
      elseif(NOT kind STREQUAL "array" AND waiting EQUAL 1)
        set(problem "<${name}> without a <key> before it")
      elseif(empty_form)
        if(NOT kind STREQUAL "array")
          list(POP_BACK want_key)
          list(APPEND want_key 1)
        endif()
      elseif(name IN_LIST leaves)
        set(leaf "${name}")
        set(leaf_text "")
      else()
        list(APPEND kinds "${name}")
        list(APPEND want_key 1)
        list(LENGTH kinds opened_depth)
        set(keys_${opened_depth} "")
      endif()
    else()
      string(FIND "${rest}" "<" end)
      if(end EQUAL -1)
        set(text "${rest}")
        set(rest "")
      else()
        string(SUBSTRING "${rest}" 0 ${end} text)
        string(SUBSTRING "${rest}" ${end} -1 rest)
      endif()
      if(leaf STREQUAL "")
        if(NOT text MATCHES "^[ \t\r\n]*$")
          set(problem "text outside a value: \"${text}\"")
        endif()
      else()
        string(APPEND leaf_text "${text}")
      endif()
      string(REPLACE "$" "&#36;" text "${text}")
      string(REPLACE "@" "&#64;" text "${text}")
      string(APPEND result "${text}")
    endif()
  endwhile()
  if(problem STREQUAL "")
    list(LENGTH kinds depth)
    list(GET kinds -1 kind)
    list(GET want_key -1 waiting)
    if(NOT leaf STREQUAL "")
      set(problem "it ends inside <${leaf}>")
    elseif(depth GREATER 1)
      set(problem "it ends inside <${kind}>")
    elseif(waiting EQUAL 0)
      set(problem "<key> without a value after it")
    endif()
  endif()
  if(NOT problem STREQUAL "")
    _launcher_bundle_extra_refused("${file}" "${problem}")
  endif()
  if(result MATCHES "^[ \t\r\n]*$")
    set(result "")
  elseif(NOT result MATCHES "\n$")
    string(APPEND result "\n")
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Whether a character reference in `text` names a character that XML does
# not allow (tab, LF, CR, U+0020-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF are
# allowed): a reader stops at &#0; or &#xFFFE; as it would at the raw byte.
# Digits past the most that U+10FFFF needs are refused before math(EXPR),
# whose 64-bit numbers a long reference would overflow.
function(_launcher_bundle_disallowed_reference out text)
  set(disallowed FALSE)
  string(REGEX MATCHALL "&#(x[0-9a-fA-F]+|[0-9]+)" references "${text}")
  foreach(reference IN LISTS references)
    string(SUBSTRING "${reference}" 2 -1 digits)
    set(base "")
    set(most 7) # 1114111
    if(digits MATCHES "^x(.*)$")
      set(digits "${CMAKE_MATCH_1}")
      set(base "0x")
      set(most 6) # 10FFFF
    endif()
    string(REGEX REPLACE "^0+" "" digits "${digits}")
    string(LENGTH "${digits}" length)
    set(code 0)
    if(length GREATER most)
      set(code 1114112)
    elseif(length GREATER 0)
      math(EXPR code "${base}${digits}")
    endif()
    if(NOT (code EQUAL 9 OR code EQUAL 10 OR code EQUAL 13
            OR (code GREATER_EQUAL 32 AND code LESS_EQUAL 55295)
            OR (code GREATER_EQUAL 57344 AND code LESS_EQUAL 65533)
            OR (code GREATER_EQUAL 65536 AND code LESS_EQUAL 1114111)))
      set(disallowed TRUE)
      break()
    endif()
  endforeach()
  set(${out} ${disallowed} PARENT_SCOPE)
endfunction()

function(_launcher_bundle_extra_refused file problem)
  message(FATAL_ERROR "add_launcher_bundle: INFO_PLIST_EXTRA \"${file}\" is refused: ${problem}.")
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
  # BUNDLE_VERSION first: "@VERSION@" must not be taken from inside it.
  set(options BUNDLE_VERSION NAME IDENTIFIER VERSION COPYRIGHT CATEGORY ICON_FILE)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "${options};EXTRA;ARCHITECTURES" "")
  file(READ "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/launcher-bundle/Info.plist.in" plist)

  # The lines of optional keys, kept only when their value is given.
  foreach(optional IN ITEMS ICON:ICON_FILE COPYRIGHT:COPYRIGHT CATEGORY:CATEGORY)
    string(REPLACE ":" ";" optional "${optional}")
    list(GET optional 0 marker)
    list(GET optional 1 key)
    if("${P_${key}}" STREQUAL "")
      string(REGEX REPLACE "@IF_${marker}@[^\n]*\n" "" plist "${plist}")
    else()
      string(REPLACE "@IF_${marker}@" "" plist "${plist}")
    endif()
  endforeach()

  # Apple silicon first when the launcher has it; any other architecture it
  # has (a universal launcher adds x86_64) follows in the order given. A
  # launcher for this host (no Mach-O file) gets no LSArchitecturePriority.
  if("${P_ARCHITECTURES}" STREQUAL "")
    string(REGEX REPLACE "@IF_ARCH@[^\n]*\n" "" plist "${plist}")
  else()
    string(REPLACE "@IF_ARCH@" "" plist "${plist}")
  endif()
  set(architectures "")
  if("arm64" IN_LIST P_ARCHITECTURES)
    set(architectures arm64)
  endif()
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
  # The pairs hold no "@" any more: no marker can be found in them below.
  string(REPLACE "@EXTRA@\n" "${P_EXTRA}" plist "${plist}")

  # Last, so that nothing a value holds is taken for a marker; the escape
  # turns every "@" into a character reference.
  foreach(key IN LISTS options)
    _launcher_bundle_xml_escape(value "${P_${key}}")
    string(REPLACE "@${key}@" "${value}" plist "${plist}")
  endforeach()
  set(${out} "${plist}" PARENT_SCOPE)
endfunction()

# The launcher-bundle that seals add_launcher_bundle's bundles on this host,
# "" where there is none that runs here, and what a build of it depends on.
function(_launcher_bundle_seal_tool out depends)
  set(tool "")
  set(needs "")
  if(TARGET korvane_launcher::launcher-bundle)
    get_target_property(tool korvane_launcher::launcher-bundle IMPORTED_LOCATION)
    execute_process(COMMAND "${tool}" --version RESULT_VARIABLE cannot_run OUTPUT_QUIET ERROR_QUIET)
    if(cannot_run)
      set(tool "")
    else()
      set(needs "${tool}")
    endif()
  elseif(TARGET launcher-bundle AND NOT CMAKE_CROSSCOMPILING)
    set(tool "$<TARGET_FILE:launcher-bundle>")
    set(needs launcher-bundle)
  endif()
  set(${out} "${tool}" PARENT_SCOPE)
  set(${depends} "${needs}" PARENT_SCOPE)
endfunction()

function(add_launcher_bundle)
  set(values NAME PROGRAM_DIR IDENTIFIER VERSION BUNDLE_VERSION COPYRIGHT CATEGORY ICON INFO_PLIST_EXTRA)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "UNSEALED" "${values}" "")
  if(DEFINED ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_launcher_bundle: unknown arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  # A keyword given with an empty value counts as given: the rules then say
  # that its value is required. cmake_parse_arguments leaves ARG_<KEY> unset
  # for "", so the arguments are looked at themselves.
  foreach(key IN LISTS values)
    set(given_${key} FALSE)
  endforeach()
  if(ARGC GREATER 0)
    math(EXPR last "${ARGC} - 1")
    foreach(i RANGE ${last})
      if("${ARGV${i}}" IN_LIST values)
        set(given_${ARGV${i}} TRUE)
      endif()
    endforeach()
  endif()
  # The same rules and order as `launcher-bundle create`: NAME, the program
  # directory, then the Info.plist's values.
  _launcher_bundle_check_value(NAME "${ARG_NAME}")
  _launcher_bundle_check_program_dir("${ARG_PROGRAM_DIR}")
  set(name "${ARG_NAME}")
  string(REGEX REPLACE "[^A-Za-z0-9_.+-]" "_" target "${name}.app")

  if(given_IDENTIFIER)
    set(identifier "${ARG_IDENTIFIER}")
  else()
    string(REGEX REPLACE "[^A-Za-z0-9-]" "-" identifier "${name}")
    set(identifier "com.example.${identifier}")
  endif()
  _launcher_bundle_check_value(IDENTIFIER "${identifier}")

  if(given_VERSION)
    set(version "${ARG_VERSION}")
  elseif(DEFINED PROJECT_VERSION AND NOT PROJECT_VERSION STREQUAL "")
    set(version "${PROJECT_VERSION}")
  else()
    set(version "1.0.0")
  endif()
  _launcher_bundle_check_value(VERSION "${version}")
  set(bundle_version "${version}")
  if(given_BUNDLE_VERSION)
    set(bundle_version "${ARG_BUNDLE_VERSION}")
  endif()
  _launcher_bundle_check_value(BUNDLE_VERSION "${bundle_version}")
  foreach(key IN ITEMS COPYRIGHT CATEGORY)
    if(given_${key})
      _launcher_bundle_check_value(${key} "${ARG_${key}}")
    endif()
  endforeach()

  set(icon "")
  set(icon_name "")
  if(given_ICON)
    get_filename_component(icon_name "${ARG_ICON}" NAME)
    _launcher_bundle_check_value(ICON "${icon_name}")
    get_filename_component(icon "${ARG_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${icon}" OR IS_DIRECTORY "${icon}")
      message(FATAL_ERROR "add_launcher_bundle: ICON is not a file: ${icon}")
    endif()
  endif()
  set(extra "")
  if(given_INFO_PLIST_EXTRA)
    get_filename_component(extra_file "${ARG_INFO_PLIST_EXTRA}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT EXISTS "${extra_file}" OR IS_DIRECTORY "${extra_file}")
      message(FATAL_ERROR "add_launcher_bundle: INFO_PLIST_EXTRA is not a file: ${extra_file}")
    endif()
    _launcher_bundle_plist_extra(extra "${extra_file}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${extra_file}")
  endif()

  # From the installed kit (find_package) the bundle is laid out around the
  # kit's launcher and nothing is compiled; in a build of the launcher's own
  # sources, around the launcher that build makes for bundles
  # (UniversalLauncher.cmake): the universal one, or this host's on request.
  set(host_only "")
  if(TARGET korvane_launcher::launcher)
    set(from_kit TRUE)
    get_target_property(launcher_file korvane_launcher::launcher IMPORTED_LOCATION)
    set(launcher_depends "${launcher_file}")
    set(architectures ${KORVANE_LAUNCHER_ARCHITECTURES})
    if("${architectures}" STREQUAL "")
      set(host_only WARNING)
    endif()
  elseif(DEFINED _launcher_bundle_launcher_target)
    # The demo puts its bundles around a launcher of its own, for this host.
    set(from_kit FALSE)
    set(launcher_file "$<TARGET_FILE:${_launcher_bundle_launcher_target}>")
    set(launcher_depends ${_launcher_bundle_launcher_target})
    set(architectures "")
    set(host_only STATUS)
  elseif(TARGET launcher)
    set(from_kit FALSE)
    get_property(launcher_file GLOBAL PROPERTY KORVANE_LAUNCHER_BUNDLE_FILE)
    get_property(launcher_target GLOBAL PROPERTY KORVANE_LAUNCHER_BUNDLE_TARGET)
    get_property(architectures GLOBAL PROPERTY KORVANE_LAUNCHER_BUNDLE_ARCHITECTURES)
    set(launcher_depends ${launcher_target})
    if(NOT launcher_file MATCHES "^\\$<")
      list(APPEND launcher_depends "${launcher_file}")
    endif()
    if("${architectures}" STREQUAL "")
      set(host_only STATUS)
    endif()
  else()
    message(FATAL_ERROR "add_launcher_bundle: the launcher project must be added first")
  endif()
  if(NOT host_only STREQUAL "" AND NOT (APPLE AND NOT from_kit))
    message(${host_only} "add_launcher_bundle: ${name}.app gets a launcher that is no Mach-O executable, "
                         "built for a host like this one (${CMAKE_HOST_SYSTEM_NAME}): the bundle starts only "
                         "on such a host, never on a Mac. Bundles for Macs take the universal launcher of a "
                         "release archive, or of a source build with the cross toolchain (script/macos).")
  endif()

  # Configure-time copies of the generated files; the build copies them into
  # the bundle.
  set(stage "${CMAKE_CURRENT_BINARY_DIR}/.launcher-bundle/${target}")
  file(MAKE_DIRECTORY "${stage}")
  _launcher_bundle_write("${stage}/launcher-target" "${ARG_PROGRAM_DIR}\n")
  file(COPY_FILE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/launcher-bundle/PkgInfo" "${stage}/PkgInfo" ONLY_IF_DIFFERENT)
  _launcher_bundle_info_plist(plist NAME "${name}" IDENTIFIER "${identifier}"
                              VERSION "${version}" BUNDLE_VERSION "${bundle_version}"
                              COPYRIGHT "${ARG_COPYRIGHT}" CATEGORY "${ARG_CATEGORY}"
                              ICON_FILE "${icon_name}" EXTRA "${extra}"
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
    # Then the modes of every other route: CMake makes the bundle's
    # directories and files with the build's umask.
    set(set_modes "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/launcher-bundle/set_modes.cmake")
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy "${stage}/PkgInfo" "$<TARGET_BUNDLE_CONTENT_DIR:${target}>/PkgInfo"
      COMMAND ${CMAKE_COMMAND} "-DBUNDLE=$<TARGET_BUNDLE_DIR:${target}>" -P "${set_modes}"
      VERBATIM)
    install(TARGETS ${target} BUNDLE DESTINATION . ${_launcher_bundle_install_options})
    # And again once installed, whatever the umask of the install. NAME holds
    # no \ " $ ; (value_rules), so it stands in a quoted string as it is.
    install(CODE "include(\"${set_modes}\")
      _launcher_bundle_set_modes(\"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${name}.app\")"
      ${_launcher_bundle_install_options})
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
    # The Info.plist was written for `architectures`; the build checks that
    # the launcher it copies has them, so that no bundle lists another.
    string(REPLACE ";" "," architecture_argument "${architectures}")
    # The seal is launcher-bundle's, the one this project builds or the
    # kit's, wherever this host can run it: a second signer in CMake would
    # be a second story to keep equal. A bundle around a host launcher (no
    # Mach-O) has nothing to seal; a kit built for another system (the macOS
    # kit used on Linux) cannot run here, and its bundles stay unsealed:
    # `launcher-bundle seal` of a Linux kit seals them afterwards.
    _launcher_bundle_seal_tool(seal_tool seal_depends)
    set(seal_arguments "")
    if(NOT architectures STREQUAL "" AND NOT ARG_UNSEALED AND NOT seal_tool STREQUAL "")
      set(seal_arguments "-DSEAL_TOOL=${seal_tool}")
    else()
      set(seal_depends "")
    endif()
    add_custom_command(OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} "-DBUNDLE=${bundle}" "-DSTAGE=${stage}" "-DEXECUTABLE=${name}"
              "-DLAUNCHER=${launcher_file}" "-DARCHITECTURES=${architecture_argument}" ${icon_arguments}
              ${seal_arguments}
              -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/launcher-bundle/lay_out.cmake"
      DEPENDS "${launcher_depends}" "${stage}/Info.plist" "${stage}/PkgInfo" "${stage}/launcher-target" ${icon}
              ${seal_depends}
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
