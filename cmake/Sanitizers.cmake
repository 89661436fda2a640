# Sanitizer build: configure with -DCORVANE_SANITIZE=ON (in a build folder of
# its own, e.g. build-asan/) to compile and link every target, the core, the
# simulated device and the tests alike, with AddressSanitizer (LeakSanitizer
# included) and UndefinedBehaviorSanitizer. Undefined behaviour is fatal, as
# a memory error is, so no finding can scroll by in a passing test.
#
# scripts/test-robustness builds one in build-asan/ and runs its tests with
# halt_on_error and the leak suppressions for third-party libraries in
# tests/suppressions/lsan.supp.
#
# Included from the top-level CMakeLists.txt before any target is defined.

option(CORVANE_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

if(CORVANE_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "CORVANE_SANITIZE needs g++ or clang++")
  endif()
  set(CORVANE_SANITIZE_FLAGS
    -fsanitize=address,undefined
    -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_compile_options(${CORVANE_SANITIZE_FLAGS})
  add_link_options(${CORVANE_SANITIZE_FLAGS})
  message(STATUS "Sanitizers: address, undefined (fatal)")
endif()
