# qzsort_compress: the tool's compressed input and output (gzip through Debian's zlib, zstd
# through libzstd) and the checks that keep binary input and raw bytes out of its messages.
# Included from tools/CMakeLists.txt; depends on nothing else of the tool.
find_package(ZLIB REQUIRED)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(ZSTD IMPORTED_TARGET libzstd)
endif()
if(TARGET PkgConfig::ZSTD)
  set(QZ_ZSTD_LIBRARY PkgConfig::ZSTD)
else()
  find_path(QZ_ZSTD_INCLUDE_DIR zstd.h REQUIRED)
  find_library(QZ_ZSTD_LIBRARY zstd REQUIRED)
endif()

add_library(qzsort_compress STATIC
  ${CMAKE_CURRENT_LIST_DIR}/input/BinarySniff.cc
  ${CMAKE_CURRENT_LIST_DIR}/input/Compression.cc
  ${CMAKE_CURRENT_LIST_DIR}/input/Decompressor.cc
  ${CMAKE_CURRENT_LIST_DIR}/input/PrintableExcerpt.cc
  ${CMAKE_CURRENT_LIST_DIR}/output/Compressor.cc)
target_include_directories(qzsort_compress PUBLIC ${CMAKE_CURRENT_LIST_DIR})
if(QZ_ZSTD_INCLUDE_DIR)
  target_include_directories(qzsort_compress PRIVATE ${QZ_ZSTD_INCLUDE_DIR})
endif()
target_link_libraries(qzsort_compress PRIVATE ZLIB::ZLIB ${QZ_ZSTD_LIBRARY})
