# Finds what the Python module needs and adds python/ when it is to be built. The interpreter
# is Python3_EXECUTABLE; by default /usr/bin/python3 when it imports numpy, since Debian's numpy
# and pybind11 belong to it (the first python3 on PATH may be another one).
set(QZ_PYTHON_WANTED ${QZ_BUILD_PYTHON})
if(QZ_BUILD_PYTHON STREQUAL "AUTO")
  if(QZ_SANITIZE STREQUAL "" AND TARGET qzsort_core)
    set(QZ_PYTHON_WANTED ON)
  else()
    set(QZ_PYTHON_WANTED OFF)
    message(STATUS "Python module: off (sanitizer build, or the tool is not built)")
  endif()
endif()

if(QZ_PYTHON_WANTED)
  if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    execute_process(COMMAND /usr/bin/python3 -c "import numpy"
                    RESULT_VARIABLE numpy_missing OUTPUT_QUIET ERROR_QUIET)
    if(numpy_missing EQUAL 0)
      set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter")
    endif()
  endif()
  find_package(Python3 COMPONENTS Interpreter Development.Module)
  set(numpy_found FALSE)
  if(Python3_FOUND)
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import numpy"
                    RESULT_VARIABLE numpy_missing OUTPUT_QUIET ERROR_QUIET)
    if(numpy_missing EQUAL 0)
      set(numpy_found TRUE)
    endif()
    execute_process(COMMAND ${Python3_EXECUTABLE} -c "import pybind11; print(pybind11.get_cmake_dir())"
                    OUTPUT_VARIABLE pybind11_hint OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    find_package(pybind11 2.10 CONFIG HINTS ${pybind11_hint})
  endif()
  if(Python3_FOUND)
    # The package goes where the interpreter looks below a prefix: lib/pythonX.Y/site-packages,
    # or dist-packages on Debian.
    execute_process(COMMAND ${Python3_EXECUTABLE} -c
      "import sys; print('dist-packages' if any(p.endswith('dist-packages') for p in sys.path) else 'site-packages')"
      OUTPUT_VARIABLE site_name OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(QZ_PYTHON_INSTALL_DIR
        "lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/${site_name}" CACHE STRING
        "Where cmake --install puts the package qzsort, relative to the prefix")
  endif()
  if(Python3_FOUND AND numpy_found AND pybind11_FOUND AND TARGET qzsort_core)
    message(STATUS "Python module: on, for ${Python3_EXECUTABLE}")
    add_subdirectory(python)
  elseif(QZ_BUILD_PYTHON STREQUAL "ON")
    message(FATAL_ERROR "QZ_BUILD_PYTHON=ON needs the tool (QZ_BUILD_TOOLS), an interpreter "
                        "with numpy (Python3_EXECUTABLE) and pybind11")
  else()
    message(STATUS "Python module: off (needs the tool, an interpreter with numpy, pybind11)")
  endif()
endif()
