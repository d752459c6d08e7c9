# SPDX-License-Identifier: MIT
# trimosa_settings(<target> [USER_PROGRAM]) gives a target of this project,
# where it is defined, the settings that it is built with:
# - the warnings, and -Werror with TRIMOSA_WERROR;
# - Debian's hardening: the stack protector, the fortified C library calls
#   (_FORTIFY_SOURCE=2, in optimized builds, which it needs, and not under the
#   sanitizers, whose checks of those calls it would bypass), position-
#   independent executables, and the relocations made read-only at start
#   (full RELRO with immediate binding);
# - with TRIMOSA_SANITIZE, AddressSanitizer and UndefinedBehaviorSanitizer,
#   and for an executable their run-time settings (cmake/sanitizer_options.cpp):
#   every report to a file in sanitizer-logs/, and status 99;
# - with USER_PROGRAM, for the programs that users run: on Windows the manifest
#   that asks to run with the invoking user's rights, and under the sanitizers
#   no leak check (the libraries behind their windows and capture keep memory
#   until the process ends).
# Position-independent executables are linked as such (-pie) where the
# toolchain can.
include(CheckPIESupported)
check_pie_supported()

function(trimosa_settings target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "USER_PROGRAM" "" "")
  get_target_property(type ${target} TYPE)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(TRIMOSA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(NOT WIN32)
    target_compile_options(${target} PRIVATE -fstack-protector-strong)
    if(NOT TRIMOSA_SANITIZE)
      # Replacing any definition that the compiler makes by default.
      target_compile_options(${target} PRIVATE "$<$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,\
$<CONFIG:MinSizeRel>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    endif()
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
    endif()
  endif()
  if(TRIMOSA_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -fsanitize=address,undefined)
      target_sources(${target} PRIVATE ${trimosa_SOURCE_DIR}/cmake/sanitizer_options.cpp)
      if(arg_USER_PROGRAM)
        set(leaks 0)
      else()
        set(leaks 1)
      endif()
      target_compile_definitions(${target} PRIVATE
        TRIMOSA_SANITIZER_LOGS="${TRIMOSA_SANITIZER_LOGS}/report" TRIMOSA_DETECT_LEAKS="${leaks}")
    endif()
  endif()
  if(arg_USER_PROGRAM AND WIN32)
    target_sources(${target} PRIVATE ${trimosa_SOURCE_DIR}/cmake/asinvoker.manifest)
  endif()
endfunction()
