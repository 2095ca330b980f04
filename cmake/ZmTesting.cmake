# Test helpers shared by every folder under tests/.
#
# zm_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [THREADS])
#   One GoogleTest runner per module. It is registered with CTest under the
#   label "unit" (run by the sanitizer build too) plus any extra labels.
#   THREADS: the suite exercises concurrency; the ThreadSanitizer pass runs it.
#   Paths of the build (source tree, fixtures, helper programs) come from
#   the generated "zm_test_paths.h" (zm_write_test_paths), never from flags.
#
# zm_add_pytest(<name> <file-or-dir> [LABELS ...])
#   A pytest suite under tests/e2e run with Debian's interpreter.

find_package(GTest REQUIRED)

# Public third-party fixtures: the one setting ZM_FIXTURES_DIR (cache or
# environment variable), by default beside the checkout (../shared/fixtures).
# Cases that need them skip with the reason when the directory is missing.
if(DEFINED ENV{ZM_FIXTURES_DIR} AND NOT ZM_FIXTURES_DIR)
  set(ZM_FIXTURES_DIR "$ENV{ZM_FIXTURES_DIR}" CACHE PATH "Public third-party test fixtures")
endif()
set(ZM_FIXTURES_DIR "${PROJECT_SOURCE_DIR}/../shared/fixtures" CACHE PATH "Public third-party test fixtures")
get_filename_component(ZM_FIXTURES_DIR "${ZM_FIXTURES_DIR}" ABSOLUTE)

# The generated header of build paths (see zm_write_test_paths).
set(ZM_TEST_PATHS_DIR ${PROJECT_BINARY_DIR}/test_paths)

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

# One sanitizer pass: CTest entry <kind>_build configures and builds a tree
# (fixture <kind>_tree), then each suite of the list runs again from it as
# <kind>_<name>. BUILD_ONLY builds just those suites instead of the tree.
function(zm__sanitizer_pass kind sanitizer suites options)
  cmake_parse_arguments(P "BUILD_ONLY" "" "" ${ARGN})
  if(NOT suites)
    return()
  endif()
  set(tree ${PROJECT_BINARY_DIR}/${kind})
  set(names "")
  foreach(entry IN LISTS suites)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(APPEND names ${name})
  endforeach()
  set(target_arg "")
  if(P_BUILD_ONLY)
    string(REPLACE ";" "," target_arg "${names}")
  endif()
  add_test(NAME ${kind}_build
    COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DTREE=${tree}
            -DGENERATOR=${CMAKE_GENERATOR} -DKIND=${sanitizer} -DTARGETS=${target_arg}
            -P ${PROJECT_SOURCE_DIR}/cmake/BuildSanitizerTree.cmake)
  set_tests_properties(${kind}_build PROPERTIES FIXTURES_SETUP ${kind}_tree LABELS "${kind}" TIMEOUT 2400 RUN_SERIAL TRUE)
  foreach(entry IN LISTS suites)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 rel)
    # Through "cmake -E env" so CTest does not look for a binary that only
    # exists once the build entry has run.
    add_test(NAME ${kind}_${name} COMMAND ${CMAKE_COMMAND} -E env ${tree}/${rel} --gtest_brief=1)
    set_tests_properties(${kind}_${name} PROPERTIES
      FIXTURES_REQUIRED ${kind}_tree
      LABELS "${kind}"
      TIMEOUT 900
      ENVIRONMENT "ZM_SOURCE_DIR=${PROJECT_SOURCE_DIR};ZM_FIXTURES=${ZM_FIXTURES_DIR};ZM_BUILD_DIR=${tree};${options}")
  endforeach()
endfunction()

# The sanitizer passes, called once after all suites are declared: every
# in-process suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (asan_*), and the suites marked THREADS under ThreadSanitizer (tsan_*).
function(zm_add_sanitizer_pass)
  if(ZM_SANITIZE OR ZM_TSAN)
    return()
  endif()
  zm__sanitizer_pass(asan address "${ZM_UNIT_TEST_TARGETS}"
    "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  zm__sanitizer_pass(tsan thread "${ZM_THREAD_TEST_TARGETS}"
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1" BUILD_ONLY)
endfunction()

set(ZM_PYTHON /usr/bin/python3 CACHE FILEPATH "Interpreter for the end-to-end suites (Debian's, which sees Debian's packages)")

# A suite whose every case needs the fixtures (a module-level pytestmark on
# them) is reported by CTest as skipped, with the reason, when they are
# missing; other suites skip such cases one by one (-rs prints the reasons).
set(ZM_SKIP_RETURN_CODE 77)
function(zm_add_pytest name path)
  cmake_parse_arguments(T "" "" "LABELS;DEPENDS" ${ARGN})
  set(pytest ${ZM_PYTHON} -m pytest -q -rs -p no:cacheprovider ${path})
  file(STRINGS ${path} _whole REGEX "^pytestmark *=.*(needs_fixtures|fixtures not found)")
  if(_whole)
    set(pytest sh -c "test -d \"$ZM_FIXTURES\" || (echo \"skipped: public fixtures not found at $ZM_FIXTURES\" && exit ${ZM_SKIP_RETURN_CODE}) && exec \"$@\"" sh ${pytest})
  endif()
  add_test(NAME ${name}
    COMMAND ${pytest}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
  set_tests_properties(${name} PROPERTIES
    SKIP_RETURN_CODE ${ZM_SKIP_RETURN_CODE}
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

# The paths test and benchmark programs name (the source tree, the public
# fixtures, helper programs of this build), written once into
# build/test_paths/zm_test_paths.h after every target is declared. In a
# compile flag an absolute path would make every source of the target
# depend on where the checkout lies; in this header only the sources that
# include it do, and the compiler cache shares the rest between checkouts.
function(zm_write_test_paths)
  set(src "${PROJECT_SOURCE_DIR}")
  set(text "// Generated by CMake (zm_write_test_paths): paths of this build.\n#pragma once\n")
  foreach(entry
      "ZM_TEST_SOURCE_DIR|${src}"
      "ZM_FIXTURES_DEFAULT|${ZM_FIXTURES_DIR}"
      "ZM_MODBUS_PEERS_DIR|${src}/tests/modbus/peers"
      "ZM_MODBUS_SCRIPT_PEER|${src}/tests/e2e/modbus_script_peer.py"
      "ZM_SEEDKEY_CORPUS|${src}/tests/diag/corpus/seedkey")
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 value)
    string(APPEND text "#define ${name} \"${value}\"\n")
  endforeach()
  foreach(entry
      "ZMSIM_PATH|zmsim|FILE" "ZMCLI_PATH|zmcli|FILE" "CLAIM_PROBE_PATH|zm_claim_probe|FILE"
      "ZM_TEST_PLUGIN|zm_test_plugin|FILE" "ZM_CHECKSUM_PLUGIN|zm_checksum_plugin|FILE"
      "ZM_CHECKSUM_PLUGIN_EMPTY|zm_checksum_plugin_empty|FILE"
      "ZM_LIBMODBUS_PEER|modbus_libmodbus_peer|FILE" "ZM_SEEDKEY_DIR|zm_seedkey_both|FILE_DIR")
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 name)
    list(GET parts 1 target)
    list(GET parts 2 kind)
    if(TARGET ${target})
      string(APPEND text "#define ${name} \"$<TARGET_${kind}:${target}>\"\n")
    endif()
  endforeach()
  file(GENERATE OUTPUT ${ZM_TEST_PATHS_DIR}/zm_test_paths.h CONTENT "${text}")
endfunction()
