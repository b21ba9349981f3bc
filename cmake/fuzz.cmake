# The libFuzzer build (GATEWAY_FUZZ): clang only, in its own build directory.
# Every target is instrumented for coverage and built with ASan and UBSan, so
# a fault anywhere under a harness ends the run; UBSan does not recover, so
# the fuzzer sees its reports as crashes. The harnesses themselves are in
# tests/fuzz.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "GATEWAY_FUZZ needs clang: configure with CC=clang CXX=clang++")
endif()
set(GATEWAY_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
add_compile_options(-fsanitize=fuzzer-no-link ${GATEWAY_FUZZ_SANITIZERS} -fno-omit-frame-pointer)
add_link_options(${GATEWAY_FUZZ_SANITIZERS})
