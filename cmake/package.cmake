# Installation and the binary package of the host.
#
# Linux: bin/imgbatch and share/doc/imgbatch/{README.md,LICENSE}, packed as a .tar.gz.
# Windows: imgbatch.exe with README.md and LICENSE beside it at the top of the folder, packed as
# a .zip that unpacks into one folder holding the three files.
# Either package is named imgbatch-<version>-<host>-<processor>, e.g.
# imgbatch-1.1.0-linux-x86_64.tar.gz and imgbatch-1.1.0-windows-x86_64.zip.
include(GNUInstallDirs)

if(WIN32)
  set(IMGBATCH_INSTALL_BINDIR .)
  set(IMGBATCH_INSTALL_DOCDIR .)
else()
  set(IMGBATCH_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(IMGBATCH_INSTALL_DOCDIR ${CMAKE_INSTALL_DOCDIR})
endif()

install(TARGETS imgbatch RUNTIME DESTINATION ${IMGBATCH_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION ${IMGBATCH_INSTALL_DOCDIR})

string(TOLOWER "${CMAKE_SYSTEM_NAME}" IMGBATCH_HOST)
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" IMGBATCH_PROCESSOR)
if(IMGBATCH_PROCESSOR STREQUAL "amd64")
  set(IMGBATCH_PROCESSOR x86_64)
endif()

set(CPACK_PACKAGE_NAME imgbatch)
set(CPACK_PACKAGE_VENDOR "the imgbatch developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Batch image conversion between JPEG, PNG, GIF, BMP and TIFF on parallel workers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME imgbatch-${PROJECT_VERSION}-${IMGBATCH_HOST}-${IMGBATCH_PROCESSOR})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME imgbatch-${PROJECT_VERSION}-source)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/\\\\.git$" "/build/" "/out/" "/bench/work/"
    "/fuzz/work/")
include(CPack)
