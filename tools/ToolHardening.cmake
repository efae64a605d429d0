# The hardening of the tools an installer runs as root (launcher-bundle,
# launcher-check) and of the libraries they are made of, in one place. The
# launcher keeps its own flags: its start and its size are measured as built.
include_guard(GLOBAL)
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)

# Whether the tools are built with _FORTIFY_SOURCE: only where the compiler
# optimises (glibc's checked calls need it, and warn without), and not under
# AddressSanitizer, which intercepts the same calls itself. A generator
# expression in a global property, for the flags and for the test that
# reads the built tools.
if(LAUNCHER_SANITIZE)
  set_property(GLOBAL PROPERTY LAUNCHER_TOOLS_FORTIFIED "0")
else()
  set_property(GLOBAL PROPERTY LAUNCHER_TOOLS_FORTIFIED "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
endif()

# launcher_tool_hardening(TARGET): the stack protector, _FORTIFY_SOURCE=2
# and position independence; for an executable also full RELRO (-z relro
# -z now, so the whole GOT is read-only before main). ELF only: a Mach-O
# build keeps the platform's defaults (PIE is its default), and its
# libSystem, real or emulated, is not asked for the checked calls.
function(launcher_tool_hardening target)
  if(APPLE OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    return()
  endif()
  get_property(fortified GLOBAL PROPERTY LAUNCHER_TOOLS_FORTIFIED)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE -fstack-protector-strong
    "$<${fortified}:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endif()
endfunction()
