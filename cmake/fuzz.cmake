# The libFuzzer build (GATEWAY_FUZZ): clang only, in its own build directory.
# Every target is instrumented for coverage and built with ASan and UBSan, so
# a fault anywhere under a harness ends the run; UBSan does not recover, so
# the fuzzer sees its reports as crashes. The harnesses themselves are in
# tests/fuzz.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "GATEWAY_FUZZ needs clang: configure with CC=clang CXX=clang++")
endif()
set(GATEWAY_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
# Clang before 17 checks calls through function pointers (`function`, part of
# `undefined`) with data written in front of each function that points at the
# function's type by a relative offset. Under coverage instrumentation, the
# split parts of a coroutine (every run-time and bridge await) land in other
# sections than that data, and the assembler stops with "Cannot represent a
# difference across sections". The check is left out there; clang 17 writes
# a type hash instead, which needs no offset.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  list(APPEND GATEWAY_FUZZ_SANITIZERS -fno-sanitize=function)
endif()
add_compile_options(-fsanitize=fuzzer-no-link ${GATEWAY_FUZZ_SANITIZERS} -fno-omit-frame-pointer)
add_link_options(${GATEWAY_FUZZ_SANITIZERS})
