# Shared compile settings and the two helpers every subsystem folder uses.

add_library(trovex_warnings INTERFACE)
target_compile_options(trovex_warnings INTERFACE -Wall -Wextra)
# g++ 12 reports false -Wrestrict overlaps inside std::string concatenation at
# -O2 and above (GCC bug 105651).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(trovex_warnings INTERFACE -Wno-restrict)
endif()
if(TROVEX_WERROR)
  target_compile_options(trovex_warnings INTERFACE -Werror)
endif()
if(TROVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' instrumentation makes g++ report uninitialised uses that
  # cannot happen (inside libstdc++'s regex and function, for one).
  target_compile_options(trovex_warnings INTERFACE -Wno-maybe-uninitialized)
endif()
# A fuzz build: sanitizers as above, and coverage marks for libFuzzer (only
# the targets in fuzz/ link; see fuzz/coverage.cpp).
if(TROVEX_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined
                      -fsanitize-coverage=trace-pc,trace-cmp)
  add_link_options(-fsanitize=address,undefined)
  target_compile_options(trovex_warnings INTERFACE -Wno-maybe-uninitialized)
endif()

# trovex_library(NAME SOURCES... [DEPS ...]): one static library per subsystem
# component; headers are included from the repository root ("base/error.h").
function(trovex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE trovex_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# trovex_tests(NAME SOURCES... DEPS ... [TEST_PREFIX prefix]): one GoogleTest
# program per folder, registered case by case with CTest.
function(trovex_tests name)
  cmake_parse_arguments(ARG "" "TEST_PREFIX" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main trovex_warnings)
  target_compile_definitions(${name} PRIVATE
    TROVEX_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    TROVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} TEST_PREFIX "${ARG_TEST_PREFIX}" DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# trovex_test_program(NAME SOURCE): a small program that tests start as a
# child. It is built without sanitizers and without the project's libraries
# so that it can start under the worker's 512 MiB address-space limit.
function(trovex_test_program name source)
  add_executable(${name} ${source})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_options(${name} PRIVATE -fno-sanitize=all)
  target_link_options(${name} PRIVATE -fno-sanitize=all)
endfunction()
