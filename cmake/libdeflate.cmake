# libdeflate, the Deflate compressor and decompressor behind src/imageio/zlib_stream.cpp.
#
# On Linux it is Debian's libdeflate-dev. Debian has no libdeflate for mingw-w64, so a Windows
# build compiles the same version from Debian's source package: the first configure fetches it
# with `apt-get source` into the build folder, through a sources list of its own that names the
# host's Debian suite (the system's apt setup is left as it is, and no root is needed), and builds
# it as a static library with the build's own compiler. Later configures reuse the sources.
# The target is imgbatch_libdeflate in both cases.

if(NOT (CMAKE_CROSSCOMPILING AND WIN32))
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
  add_library(imgbatch_libdeflate INTERFACE)
  target_link_libraries(imgbatch_libdeflate INTERFACE PkgConfig::LIBDEFLATE)
  return()
endif()

set(IMGBATCH_LIBDEFLATE_DIR ${CMAKE_BINARY_DIR}/libdeflate)
set(_src ${IMGBATCH_LIBDEFLATE_DIR}/src)
if(NOT EXISTS ${_src}/libdeflate.h)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DDIR=${IMGBATCH_LIBDEFLATE_DIR}
            -P ${CMAKE_CURRENT_LIST_DIR}/fetch_libdeflate.cmake
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT EXISTS ${_src}/libdeflate.h)
    message(FATAL_ERROR "libdeflate: the source package could not be fetched (see above)")
  endif()
endif()

file(GLOB _lib_sources ${_src}/lib/*.c ${_src}/lib/x86/*.c)
add_library(imgbatch_libdeflate STATIC ${_lib_sources})
target_include_directories(imgbatch_libdeflate SYSTEM PUBLIC ${_src})
# The flags of libdeflate's own Makefile; its code is not ours to hold to our warning set.
set_target_properties(imgbatch_libdeflate PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
target_compile_definitions(imgbatch_libdeflate PRIVATE _ANSI_SOURCE)
target_compile_options(imgbatch_libdeflate PRIVATE -O2 -fomit-frame-pointer -w)
