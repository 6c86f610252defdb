# Windows-only parts of the build: the executable's resources, compiled with windres.
enable_language(RC)

set(IMGBATCH_RESOURCE_DIR ${CMAKE_SOURCE_DIR}/resources)
target_sources(imgbatch PRIVATE ${IMGBATCH_RESOURCE_DIR}/imgbatch.rc)
set_source_files_properties(${IMGBATCH_RESOURCE_DIR}/imgbatch.rc PROPERTIES
  OBJECT_DEPENDS "${IMGBATCH_RESOURCE_DIR}/imgbatch.ico;${IMGBATCH_RESOURCE_DIR}/imgbatch.manifest")

# M_PI and the other <cmath> constants, which mingw-w64 leaves out in strict C++ mode.
target_compile_definitions(imgbatch_base PUBLIC _USE_MATH_DEFINES)
