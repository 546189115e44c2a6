include(GoogleTest)

# tervalon_component(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Makes the static library tervalon_<name> with include/ as its public include folder.
function(tervalon_component name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tervalon_${name} STATIC ${A_SOURCES})
  target_include_directories(tervalon_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(tervalon_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# The GoogleTest program behind tervalon_test and tervalon_program_test.
function(tervalon_gtest_program name sources deps)
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${deps} tervalon_test_support GTest::gtest GTest::gmock
    GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TERVALON_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                             TERVALON_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The program's own sources mostly drive the libraries under test, which keep -O2 (and so do
  # the benchmarks); at -O1 they compile in four fifths of the time. The sanitized build keeps its
  # level: some programs build layers of the desktop into themselves, and at -O0 under the
  # sanitizers a long simulated attack outran its time limit.
  if(NOT TERVALON_FUZZ)
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  endif()
endfunction()

# tervalon_test(<name> LABEL <unit|loopback|x11|slow> SOURCES ... [DEPS ...] [TIMEOUT s])
# One GoogleTest program; its cases are discovered into CTest with the label.
function(tervalon_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  tervalon_gtest_program(${name} "${A_SOURCES}" "${A_DEPS}")
  gtest_discover_tests(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT}
                       DISCOVERY_TIMEOUT 60)
endfunction()

# tervalon_program_test(<name> LABEL <label> SOURCES ... [DEPS ...] [TIMEOUT s])
# One GoogleTest program run as a single CTest entry: its cases share what the program starts
# once (a whole desktop session), which a run per case would start again each time.
function(tervalon_program_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  tervalon_gtest_program(${name} "${A_SOURCES}" "${A_DEPS}")
  add_test(NAME ${name} COMMAND ${name})
  # A whole session takes tens of seconds: started early (higher COST), it overlaps the short cases.
  set_tests_properties(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} COST 50)
endfunction()

# tervalon_fuzzer(<name> SOURCES ... DEPS ...): a libFuzzer target, built only with TERVALON_FUZZ.
# scripts/test runs each one for a bounded time.
function(tervalon_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TERVALON_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY TERVALON_FUZZERS ${name})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()

# tervalon_test_folders(<component> [SUPPORT_DEPS ...])
# The test layout of the larger components: tests/support/*.cpp become the library
# tervalon_<component>_testing (shared with later components' tests), and tests/unit, tests/loopback
# and tests/slow each become one test program <component>_<label>_tests with that label.
function(tervalon_test_folders comp)
  cmake_parse_arguments(A "" "" "SUPPORT_DEPS" ${ARGN})
  set(deps tervalon_${comp})
  file(GLOB support CONFIGURE_DEPENDS tests/support/*.cpp)
  if(support)
    add_library(tervalon_${comp}_testing STATIC ${support})
    target_include_directories(tervalon_${comp}_testing PUBLIC tests/support)
    target_link_libraries(tervalon_${comp}_testing PUBLIC tervalon_${comp} ${A_SUPPORT_DEPS} GTest::gtest)
    list(APPEND deps tervalon_${comp}_testing)
  endif()
  foreach(label unit loopback slow)
    file(GLOB sources CONFIGURE_DEPENDS tests/${label}/*.cpp)
    if(sources)
      set(timeout 300)
      if(label STREQUAL "unit")
        set(timeout 120)
      endif()
      tervalon_test(${comp}_${label}_tests LABEL ${label} SOURCES ${sources} DEPS ${deps} TIMEOUT ${timeout})
    endif()
  endforeach()
endfunction()
