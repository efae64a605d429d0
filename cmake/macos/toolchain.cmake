# Cross-builds for macOS 11 or later on Linux, with zig's clang (its macOS
# headers and libSystem stubs stand in for an SDK) and Debian's LLVM tools (the
# release zig_driver.py names).
# script/macos installs both; CMAKE_OSX_ARCHITECTURES works as on a Mac:
#
#   cmake -S . -B build/macos --toolchain cmake/macos/toolchain.cmake \
#         -DCMAKE_OSX_ARCHITECTURES="arm64;x86_64"

set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20.0)  # Darwin 20 is macOS 11
set(CMAKE_SYSTEM_PROCESSOR arm64)

set(CMAKE_C_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-cc")
set(CMAKE_CXX_COMPILER "${CMAKE_CURRENT_LIST_DIR}/zig-c++")

# A missing tool stops the configure step here, with its name, rather than
# as a compiler that CMake cannot identify. The compilers are named and the
# build program found first, so that CMake adds no errors of its own about
# them after this one.
execute_process(COMMAND python3 "${CMAKE_CURRENT_LIST_DIR}/zig_driver.py" --check
                RESULT_VARIABLE launcher_toolchain_missing
                OUTPUT_VARIABLE launcher_toolchain_report)
if(launcher_toolchain_missing)
  if(CMAKE_GENERATOR MATCHES "Ninja")
    find_program(CMAKE_MAKE_PROGRAM NAMES ninja-build ninja)
  else()
    find_program(CMAKE_MAKE_PROGRAM NAMES gmake make)
  endif()
  message(FATAL_ERROR "The macOS cross toolchain is incomplete:\n${launcher_toolchain_report}"
                      "Run script/macos to install what is missing.")
endif()

# The LLVM tools' names carry their release, which the driver alone knows.
execute_process(COMMAND python3 "${CMAKE_CURRENT_LIST_DIR}/zig_driver.py"
                        --print-llvm-tool libtool-darwin lipo install-name-tool
                OUTPUT_VARIABLE launcher_llvm_tools OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" launcher_llvm_tools "${launcher_llvm_tools}")
list(GET launcher_llvm_tools 0 launcher_llvm_libtool)
list(GET launcher_llvm_tools 1 launcher_llvm_lipo)
list(GET launcher_llvm_tools 2 launcher_llvm_install_name_tool)
# zig's `ar` writes universal archives without a symbol table, which no
# linker can use; llvm-libtool-darwin writes one for each slice.
find_program(LAUNCHER_LLVM_LIBTOOL ${launcher_llvm_libtool} REQUIRED)
find_program(LAUNCHER_LLVM_LIPO ${launcher_llvm_lipo} REQUIRED)
find_program(CMAKE_INSTALL_NAME_TOOL ${launcher_llvm_install_name_tool})
set(CMAKE_USER_MAKE_RULES_OVERRIDE "${CMAKE_CURRENT_LIST_DIR}/archive_rules.cmake")

# With several architectures and no SDK, Darwin-Initialize stops looking
# for per-architecture sysroots. "/" is a directory, so it is taken as the
# sysroot as it stands; the driver drops -isysroot.
set(CMAKE_OSX_SYSROOT "/" CACHE PATH "No SDK: zig brings its own headers and stubs")

# Nothing of the build machine's may leak into a macOS build: with the
# sysroot "/", find_path, find_library and find_package would search the
# host's own /usr. Libraries and headers are searched only below a root that
# holds nothing; programs (python3, the LLVM tools) are the host's.
set(CMAKE_FIND_ROOT_PATH "${CMAKE_CURRENT_LIST_DIR}/no-host-files")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
