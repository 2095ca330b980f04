# Test helpers shared by every folder under tests/.
#
# zm_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [THREADS])
#   One GoogleTest runner per module. It is registered with CTest under the
#   label "unit" (run by the sanitizer build too) plus any extra labels.
#   THREADS: the suite exercises concurrency; the ThreadSanitizer pass runs it.
#
# zm_add_pytest(<name> <file-or-dir> [LABELS ...])
#   A pytest suite under tests/e2e run with Debian's interpreter.

find_package(GTest REQUIRED)

# Public third-party fixtures live beside the checkout (../shared/fixtures).
set(ZM_FIXTURES_DIR "${PROJECT_SOURCE_DIR}/../shared/fixtures")
if(NOT EXISTS "${ZM_FIXTURES_DIR}" AND EXISTS "/work/shared/fixtures")
  set(ZM_FIXTURES_DIR "/work/shared/fixtures")
endif()
get_filename_component(ZM_FIXTURES_DIR "${ZM_FIXTURES_DIR}" ABSOLUTE)

set(ZM_UNIT_TEST_TARGETS "" CACHE INTERNAL "")
set(ZM_THREAD_TEST_TARGETS "" CACHE INTERNAL "")

function(zm_add_gtest name)
  cmake_parse_arguments(T "THREADS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES
    LABELS "unit;${T_LABELS}"
    ENVIRONMENT "ZM_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZM_FIXTURES=${ZM_FIXTURES_DIR};ZM_BUILD_DIR=${PROJECT_BINARY_DIR}"
    TIMEOUT 600)
  file(RELATIVE_PATH rel ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR}/${name})
  set(ZM_UNIT_TEST_TARGETS ${ZM_UNIT_TEST_TARGETS} "${name}|${rel}" CACHE INTERNAL "")
  if(T_THREADS)
    set(ZM_THREAD_TEST_TARGETS ${ZM_THREAD_TEST_TARGETS} "${name}|${rel}" CACHE INTERNAL "")
  endif()
endfunction()

# The sanitizer pass: CTest configures and builds a second tree with
# AddressSanitizer and UndefinedBehaviorSanitizer (fixture "asan_tree"), then
# runs every in-process suite from it as asan_<name>. Called once, after all
# suites are declared.
function(zm_add_sanitizer_pass)
  if(ZM_SANITIZE OR ZM_TSAN)
    return()
  endif()
  set(tree ${PROJECT_BINARY_DIR}/asan)
  add_test(NAME asan_build
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DTREE=${tree}
            -DGENERATOR=${CMAKE_GENERATOR} -P ${PROJECT_SOURCE_DIR}/cmake/BuildSanitizerTree.cmake)
  set_tests_properties(asan_build PROPERTIES FIXTURES_SETUP asan_tree LABELS "asan" TIMEOUT 2400 RUN_SERIAL TRUE)
  foreach(entry IN LISTS ZM_UNIT_TEST_TARGETS)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 rel)
    # Through "cmake -E env" so CTest does not look for a binary that only
    # exists once asan_build has run.
    add_test(NAME asan_${name} COMMAND ${CMAKE_COMMAND} -E env ${tree}/${rel} --gtest_brief=1)
    set_tests_properties(asan_${name} PROPERTIES
      FIXTURES_REQUIRED asan_tree
      LABELS "asan"
      TIMEOUT 900
      ENVIRONMENT "ZM_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZM_FIXTURES=${ZM_FIXTURES_DIR};ZM_BUILD_DIR=${tree};ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endforeach()

  # The ThreadSanitizer pass: a third tree (fixture "tsan_tree") with only
  # the suites marked THREADS, each run again as tsan_<name>.
  set(ttree ${PROJECT_BINARY_DIR}/tsan)
  set(targets "")
  foreach(entry IN LISTS ZM_THREAD_TEST_TARGETS)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(APPEND targets ${name})
  endforeach()
  if(NOT targets)
    return()
  endif()
  string(REPLACE ";" "," target_arg "${targets}")
  add_test(NAME tsan_build
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DTREE=${ttree}
            -DGENERATOR=${CMAKE_GENERATOR} -DKIND=thread -DTARGETS=${target_arg}
            -P ${PROJECT_SOURCE_DIR}/cmake/BuildSanitizerTree.cmake)
  set_tests_properties(tsan_build PROPERTIES FIXTURES_SETUP tsan_tree LABELS "tsan" TIMEOUT 2400 RUN_SERIAL TRUE)
  foreach(entry IN LISTS ZM_THREAD_TEST_TARGETS)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 rel)
    add_test(NAME tsan_${name} COMMAND ${CMAKE_COMMAND} -E env ${ttree}/${rel} --gtest_brief=1)
    set_tests_properties(tsan_${name} PROPERTIES
      FIXTURES_REQUIRED tsan_tree
      LABELS "tsan"
      TIMEOUT 900
      ENVIRONMENT "ZM_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZM_FIXTURES=${ZM_FIXTURES_DIR};ZM_BUILD_DIR=${ttree};TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
  endforeach()
endfunction()

set(ZM_PYTHON /usr/bin/python3 CACHE FILEPATH "Interpreter for the end-to-end suites (Debian's, which sees Debian's packages)")

function(zm_add_pytest name path)
  cmake_parse_arguments(T "" "" "LABELS;DEPENDS" ${ARGN})
  add_test(NAME ${name}
    COMMAND ${ZM_PYTHON} -m pytest -q -p no:cacheprovider ${path}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
  set_tests_properties(${name} PROPERTIES
    LABELS "e2e;${T_LABELS}"
    ENVIRONMENT "ZM_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZM_BUILD_DIR=${PROJECT_BINARY_DIR};ZM_FIXTURES=${ZM_FIXTURES_DIR};PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 900)
endfunction()

# zm_add_benchmark(<name> SOURCES ... [LIBS ...])
#   A Google Benchmark runner under perf/. Not part of ctest: benchmarks are
#   run by hand or by perf/run, and their figures go to perf/RESULTS.md.
function(zm_add_benchmark name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
