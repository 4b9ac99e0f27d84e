# Installs a build into a temporary prefix, configures and builds the examples/ project
# against that install alone, and runs its program. Run with cmake -P and
#   -DBUILD_DIR=... -DEXAMPLES_DIR=... -DWORK_DIR=... -DSANITIZE=... -DCXX_COMPILER=...
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run_step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

run_step("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(installed
    include/qzfilesort931r/QZFileSort.h
    bin/qzsort)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "the install lacks ${installed}")
  endif()
endforeach()
file(GLOB pkgconfig ${prefix}/lib*/pkgconfig/qzfilesort931r.pc)
if(NOT pkgconfig)
  message(FATAL_ERROR "the install lacks the pkg-config file")
endif()

set(flags "")
if(SANITIZE STREQUAL "address")
  set(flags "-fsanitize=address,undefined")
elseif(SANITIZE STREQUAL "thread")
  set(flags "-fsanitize=thread")
endif()
run_step("configure of the example" ${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${WORK_DIR}/build
         -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
         -DCMAKE_CXX_FLAGS=${flags} -DCMAKE_BUILD_TYPE=Release)
run_step("build of the example" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run_step("the example" ${WORK_DIR}/build/sort_example)
message(STATUS "${step_output}")
if(NOT step_output MATCHES "in order")
  message(FATAL_ERROR "unexpected output of the example: ${step_output}")
endif()

# The installed tool runs from the prefix, finding the installed libraries.
run_step("the installed qzsort" ${prefix}/bin/qzsort --version)
