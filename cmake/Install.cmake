# Installation of the libraries, the public headers and a CMake package, so that an outside
# project can find_package(qzfilesort931r CONFIG REQUIRED).
include(CMakePackageConfigHelpers)

install(TARGETS qzfilesort931r qzcommon931r qzthread931r
  EXPORT qzfilesort931rTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/qzfilesort931r DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT qzfilesort931rTargets
  NAMESPACE qzfilesort931r::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qzfilesort931r)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/qzfilesort931rConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/qzfilesort931rConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qzfilesort931r)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/qzfilesort931rConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qzfilesort931rConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/qzfilesort931rConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qzfilesort931r)

if(TARGET qzsort)
  install(TARGETS qzsort RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The Python package, beside the interpreter's other packages below the prefix.
if(TARGET _qzsort AND NOT QZ_PYTHON_BUNDLE)
  install(TARGETS _qzsort LIBRARY DESTINATION ${QZ_PYTHON_INSTALL_DIR}/qzsort)
  list(TRANSFORM QZ_PYTHON_PACKAGE_FILES PREPEND ${PROJECT_SOURCE_DIR}/python/qzsort/
       OUTPUT_VARIABLE python_package_files)
  install(FILES ${python_package_files} DESTINATION ${QZ_PYTHON_INSTALL_DIR}/qzsort)
endif()

# pkg-config: the sort library with the host libraries it is used with.
configure_file(${CMAKE_CURRENT_LIST_DIR}/qzfilesort931r.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/qzfilesort931r.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qzfilesort931r.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
