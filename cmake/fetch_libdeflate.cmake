# cmake -DDIR=<folder> -P fetch_libdeflate.cmake
#
# Fetches Debian's source package of libdeflate into DIR/src, with Debian's patches applied: the
# version of the host's libdeflate-dev when it is installed (so that both builds compress alike),
# from the host's Debian suite. apt runs on a private sources list, lists folder and cache below
# DIR; only --download-only is used, so dpkg-dev is not needed.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "libdeflate: '${cmd}' failed (${rc})")
  endif()
endfunction()

set(apt ${DIR}/apt)
file(REMOVE_RECURSE ${apt}/download ${DIR}/src ${DIR}/unpack)
file(MAKE_DIRECTORY ${apt}/lists/partial ${apt}/cache/archives/partial ${apt}/download)

file(STRINGS /etc/os-release codename REGEX "^VERSION_CODENAME=")
string(REGEX REPLACE "^VERSION_CODENAME=\"?([^\"]*)\"?$" "\\1" codename "${codename}")
if(codename STREQUAL "")
  message(FATAL_ERROR "libdeflate: no VERSION_CODENAME in /etc/os-release")
endif()
set(signed "")
if(EXISTS /usr/share/keyrings/debian-archive-keyring.gpg)
  set(signed "[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ")
endif()
file(WRITE ${apt}/sources.list "deb-src ${signed}http://deb.debian.org/debian ${codename} main\n")

set(package libdeflate)
execute_process(COMMAND dpkg-query -W -f=\${Version} libdeflate-dev
  OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_QUIET)
if(rc EQUAL 0 AND NOT version STREQUAL "")
  set(package libdeflate=${version})
endif()

set(options
  -o Dir::Etc::sourcelist=${apt}/sources.list
  -o Dir::Etc::sourceparts=${apt}/none
  -o Dir::State::Lists=${apt}/lists
  -o Dir::Cache=${apt}/cache
  -o Dir::Cache::pkgcache=
  -o Dir::Cache::srcpkgcache=
  -o Debug::NoLocking=true
  -o APT::Sandbox::User=)
message(STATUS "libdeflate: fetching ${package} from Debian ${codename}")
run(apt-get -qq ${options} update)
execute_process(COMMAND apt-get -qq ${options} source --download-only ${package}
  WORKING_DIRECTORY ${apt}/download RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "libdeflate: apt-get source ${package} failed (${rc})")
endif()

file(GLOB orig ${apt}/download/libdeflate_*.orig.tar.*)
file(GLOB debian ${apt}/download/libdeflate_*.debian.tar.*)
if(NOT orig OR NOT debian)
  message(FATAL_ERROR "libdeflate: the source package is incomplete")
endif()
file(MAKE_DIRECTORY ${DIR}/unpack)
run(${CMAKE_COMMAND} -E chdir ${DIR}/unpack ${CMAKE_COMMAND} -E tar xf ${orig})
file(GLOB top LIST_DIRECTORIES true ${DIR}/unpack/*)
list(LENGTH top n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "libdeflate: unexpected layout of ${orig}")
endif()
run(${CMAKE_COMMAND} -E chdir ${top} ${CMAKE_COMMAND} -E tar xf ${debian})
# Debian's patches, in the order of its series file; git applies them outside any repository.
if(EXISTS ${top}/debian/patches/series)
  file(STRINGS ${top}/debian/patches/series patches)
  foreach(p ${patches})
    string(STRIP "${p}" p)
    if(p STREQUAL "" OR p MATCHES "^#")
      continue()
    endif()
    run(${CMAKE_COMMAND} -E chdir ${top} ${CMAKE_COMMAND} -E env GIT_CEILING_DIRECTORIES=${DIR}
        git apply -p1 debian/patches/${p})
  endforeach()
endif()
file(RENAME ${top} ${DIR}/src)
file(REMOVE_RECURSE ${DIR}/unpack ${apt}/download)
