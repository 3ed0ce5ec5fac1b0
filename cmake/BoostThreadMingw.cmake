# Boost.Thread for the Windows cross build. Debian ships Boost's headers but no mingw build of
# its libraries, so the Win32 sources of Boost.Thread are taken from Debian's source package of
# the very headers we compile against, and built here into a static library.
#
# The sources come from the download cache (cmake/BoostThreadSource.cmake), fetched there once
# for every build that needs them; the library is an ordinary target, so it is built once per
# build tree and only rebuilt if its sources change.
#
# Provides the target Boost::thread. KOLVAR_BOOST_THREAD_SOURCE_DIR may name a folder that
# already holds libs/thread/src of the same Boost version, to skip the download.

set(KOLVAR_BOOST_INCLUDE_DIR /usr/include CACHE PATH "Folder that holds Debian's boost/ headers")
set(KOLVAR_BOOST_THREAD_SOURCE_DIR "" CACHE PATH
    "Boost source tree with libs/thread/src (empty: fetch Debian's)")

set(_bt_root ${CMAKE_BINARY_DIR}/boost-mingw)
set(_bt_version_header ${KOLVAR_BOOST_INCLUDE_DIR}/boost/version.hpp)
if(NOT EXISTS ${_bt_version_header})
    message(FATAL_ERROR "Boost headers not found at ${KOLVAR_BOOST_INCLUDE_DIR}/boost "
                        "(apt-get install libboost-thread-dev)")
endif()
file(STRINGS ${_bt_version_header} _bt_line REGEX "^#define BOOST_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" _bt_num "${_bt_line}")
math(EXPR _bt_major "${_bt_num} / 100000")
math(EXPR _bt_minor "${_bt_num} / 100 % 1000")
set(KOLVAR_BOOST_VERSION ${_bt_major}.${_bt_minor})

# Only boost/ is put on the cross compiler's path: /usr/include also holds the build machine's
# C library, which must never be seen by it.
file(MAKE_DIRECTORY ${_bt_root}/include)
if(NOT EXISTS ${_bt_root}/include/boost)
    file(CREATE_LINK ${KOLVAR_BOOST_INCLUDE_DIR}/boost ${_bt_root}/include/boost SYMBOLIC)
endif()

set(_bt_files win32/thread.cpp win32/tss_dll.cpp win32/tss_pe.cpp win32/thread_primitives.cpp
              future.cpp)

if(KOLVAR_BOOST_THREAD_SOURCE_DIR)
    set(_bt_src ${KOLVAR_BOOST_THREAD_SOURCE_DIR}/libs/thread/src)
else()
    include(BoostThreadSource)
    boost_thread_source(${KOLVAR_BOOST_INCLUDE_DIR} _bt_fetched)
    set(_bt_src ${_bt_fetched}/src/libs/thread/src)
endif()

foreach(f IN LISTS _bt_files)
    if(NOT EXISTS ${_bt_src}/${f})
        message(FATAL_ERROR "Boost.Thread source ${_bt_src}/${f} missing")
    endif()
endforeach()
list(TRANSFORM _bt_files PREPEND ${_bt_src}/)

add_library(kolvar_boost_thread STATIC ${_bt_files})
target_include_directories(kolvar_boost_thread SYSTEM PUBLIC ${_bt_root}/include)
target_compile_definitions(kolvar_boost_thread PRIVATE BOOST_THREAD_BUILD_LIB
                           INTERFACE BOOST_THREAD_USE_LIB)
# Boost's own code, built as Boost builds it: its warnings are not ours.
target_compile_options(kolvar_boost_thread PRIVATE -w)
set_target_properties(kolvar_boost_thread PROPERTIES OUTPUT_NAME boost_thread-mingw-${_bt_major}_${_bt_minor})
add_library(Boost::thread ALIAS kolvar_boost_thread)
message(STATUS "Boost.Thread ${KOLVAR_BOOST_VERSION} for Windows from ${_bt_src}")
