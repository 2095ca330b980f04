# Configures and builds a sanitizer tree (run by CTest as "asan_build" or
# "tsan_build"). KIND=thread gives ThreadSanitizer, anything else
# AddressSanitizer with UndefinedBehaviorSanitizer; TARGETS, when given, is
# the comma-separated list of targets to build instead of the whole tree.
if(KIND STREQUAL "thread")
  set(option -DZM_TSAN=ON)
else()
  set(option -DZM_SANITIZE=ON)
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${TREE} -G ${GENERATOR}
          ${option} -DZM_BUILD_PERF=OFF -DCMAKE_BUILD_TYPE=Debug
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the sanitizer tree failed")
endif()
set(target_args "")
if(TARGETS)
  string(REPLACE "," ";" target_list "${TARGETS}")
  set(target_args --target ${target_list})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${TREE} ${target_args} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the sanitizer tree failed")
endif()
