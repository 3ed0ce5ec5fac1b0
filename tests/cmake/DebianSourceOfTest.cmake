# cmake -DREPO=<source dir> -DWORK=<scratch dir> -P DebianSourceOfTest.cmake
# debian_source_of() against a dpkg-query that answers as dpkg does once Boost's headers are
# installed for amd64, arm64 and armhf, and once for one architecture only.
include(${REPO}/cmake/DebianSourceOf.cmake)
set(fake ${WORK}/bin/dpkg-query)
file(MAKE_DIRECTORY ${WORK}/bin)
function(fake_dpkg owners)
    # -S names the owners; -W on a bare name prints one record per installed architecture,
    # on a qualified name one.
    file(WRITE ${fake} "#!/bin/sh
case \"$1\" in
-S) echo \"${owners}: $2\" ;;
-W) case \"$3\" in *:*) printf boost1.74=1.74.0+ds1-21 ;;
    *) for a in ${owners}; do printf boost1.74=1.74.0+ds1-21; done ;; esac ;;
esac
")
    file(CHMOD ${fake} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endfunction()
set(ENV{PATH} "${WORK}/bin:$ENV{PATH}")
foreach(owners "libboost1.74-dev:amd64, libboost1.74-dev:arm64, libboost1.74-dev:armhf"
               "libboost1.74-dev:amd64" "libboost1.74-dev")
    fake_dpkg("${owners}")
    debian_source_of(/usr/include/boost/version.hpp got)
    if(NOT got STREQUAL "boost1.74=1.74.0+ds1-21")
        message(FATAL_ERROR "owners '${owners}': got '${got}'")
    endif()
endforeach()
message(STATUS "debian_source_of: one source package for every set of owners")
