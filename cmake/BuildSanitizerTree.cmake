# Configures and builds the sanitizer tree (run by CTest as "asan_build").
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${TREE} -G ${GENERATOR}
          -DZM_SANITIZE=ON -DZM_BUILD_PERF=OFF -DCMAKE_BUILD_TYPE=Debug
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the sanitizer tree failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${TREE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the sanitizer tree failed")
endif()
