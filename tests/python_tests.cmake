# Python test files registered class by class: each test class of a file
# (tests/test_classes.py finds them by parsing the file) is one ctest test,
# so that a class added to a file runs without an edit here, and classes run
# side by side. The file is a configure dependency: editing it lists its
# classes again.
include_guard(GLOBAL)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The test classes of `script`, in the order the file defines them.
function(launcher_test_classes out script)
  execute_process(COMMAND "${Python3_EXECUTABLE}" -B "${PROJECT_SOURCE_DIR}/tests/test_classes.py" "${script}"
                  OUTPUT_VARIABLE classes ERROR_VARIABLE problem RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    message(FATAL_ERROR "Could not list the test classes of ${script}:\n${problem}")
  endif()
  if(classes STREQUAL "")
    message(FATAL_ERROR "${script} has no test class (a class with a method whose name starts with \"test\")")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${script}" "${PROJECT_SOURCE_DIR}/tests/test_classes.py")
  string(REPLACE "\n" ";" classes "${classes}")
  set(${out} ${classes} PARENT_SCOPE)
endfunction()

# add_python_tests(PREFIX SCRIPT
#                  [MODULE_NAMES] [PYTHON interpreter] [TIMEOUT seconds]
#                  [EXCEPT Class...] [NAMES Class=test.name...]
#                  [ENVIRONMENT VAR=value...] [PYTHONPATH dir...]
#                  [PROPERTIES property value...])
#
# One test PREFIX.Class for each test class of SCRIPT (a path relative to
# this directory or absolute), run as `python -B SCRIPT -v Class`.
# MODULE_NAMES: named PREFIX.module.Class and run as `python -m unittest -v
# module.Class` in the script's directory. EXCEPT: classes this build cannot
# run, each left out on purpose. NAMES: a name of its own for a class, for
# tests that were named before their file held more than one class.
# Every test also finds tests/fixtures on PYTHONPATH (the readers of the
# fixtures' records, ctest_environment.required) and the cross toolchain's
# driver, whose zig_driver.llvm_tool names the LLVM tools, and writes no
# bytecode. PYTHONPATH: more directories whose modules the script imports,
# searched first.
function(add_python_tests prefix script)
  cmake_parse_arguments(PARSE_ARGV 2 T "MODULE_NAMES" "PYTHON;TIMEOUT" "EXCEPT;NAMES;ENVIRONMENT;PYTHONPATH;PROPERTIES")
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_python_tests: unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  cmake_path(ABSOLUTE_PATH script BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
  if(NOT T_PYTHON)
    set(T_PYTHON "${Python3_EXECUTABLE}")
  endif()
  if(NOT T_TIMEOUT)
    message(FATAL_ERROR "add_python_tests: ${script} needs a TIMEOUT, so that a hang fails")
  endif()
  launcher_test_classes(classes "${script}")
  foreach(class IN LISTS T_EXCEPT)
    if(NOT class IN_LIST classes)
      message(FATAL_ERROR "add_python_tests: ${script} has no test class ${class} to leave out")
    endif()
  endforeach()
  list(REMOVE_ITEM classes ${T_EXCEPT})
  list(APPEND T_PYTHONPATH "${PROJECT_SOURCE_DIR}/tests/fixtures" "${PROJECT_SOURCE_DIR}/cmake/macos")
  list(JOIN T_PYTHONPATH ":" python_path)
  set(environment ${T_ENVIRONMENT} "PYTHONPATH=${python_path}"
      "PYTHONDONTWRITEBYTECODE=1")
  cmake_path(GET script STEM module)
  cmake_path(GET script PARENT_PATH script_dir)
  foreach(class IN LISTS classes)
    set(name "${prefix}.${class}")
    if(T_MODULE_NAMES)
      set(name "${prefix}.${module}.${class}")
    endif()
    foreach(pair IN LISTS T_NAMES)
      if(pair MATCHES "^${class}=(.+)$")
        set(name "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    if(T_MODULE_NAMES)
      add_test(NAME "${name}" COMMAND "${T_PYTHON}" -B -m unittest -v "${module}.${class}"
               WORKING_DIRECTORY "${script_dir}")
    else()
      add_test(NAME "${name}" COMMAND "${T_PYTHON}" -B "${script}" -v "${class}")
    endif()
    set_tests_properties("${name}" PROPERTIES
      ENVIRONMENT "${environment}"
      TIMEOUT ${T_TIMEOUT} ${T_PROPERTIES})
  endforeach()
endfunction()
