# Boost.Thread for the Windows cross build. Debian ships Boost's headers but no mingw build of
# its libraries, so the Win32 sources of Boost.Thread are taken from Debian's source package of
# the very headers we compile against, and built here into a static library.
#
# The source comes through apt-get with a configuration of the build tree's own (its own source
# list with deb-src lines for the Debian archives the machine already uses, its own lists and
# cache), so the machine's apt state is left alone. It is fetched once per build tree; the
# library is an ordinary target, so it is built once and only rebuilt if its sources change.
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

function(_bt_run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                    WORKING_DIRECTORY ${_bt_root})
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " cmd "${ARGN}")
        message(FATAL_ERROR "Boost.Thread source: '${cmd}' failed (${rc}):\n${out}\n${err}")
    endif()
    set(_bt_out "${out}" PARENT_SCOPE)
endfunction()

set(_bt_files win32/thread.cpp win32/tss_dll.cpp win32/tss_pe.cpp win32/thread_primitives.cpp
              future.cpp)

if(KOLVAR_BOOST_THREAD_SOURCE_DIR)
    set(_bt_src ${KOLVAR_BOOST_THREAD_SOURCE_DIR}/libs/thread/src)
else()
    set(_bt_src ${_bt_root}/src/libs/thread/src)
    set(_bt_stamp ${_bt_root}/src/.fetched)
    # The Debian package that owns the headers names the source package and version to fetch
    # (one, also when Boost's headers are installed for several architectures).
    include(DebianSourceOf)
    debian_source_of(${_bt_version_header} _bt_source_pkg)
    set(_bt_fetched "")
    if(EXISTS ${_bt_stamp})
        file(READ ${_bt_stamp} _bt_fetched)
    endif()
    if(NOT _bt_fetched STREQUAL _bt_source_pkg)
        message(STATUS "Fetching Boost.Thread sources of ${_bt_source_pkg} from Debian")
        file(REMOVE_RECURSE ${_bt_root}/src ${_bt_root}/apt ${_bt_root}/download)
        file(MAKE_DIRECTORY ${_bt_root}/apt/lists/partial ${_bt_root}/apt/cache/archives/partial
                            ${_bt_root}/apt/sources.list.d ${_bt_root}/download ${_bt_root}/src)
        # deb-src twins of the Debian archives the machine installs from.
        _bt_run(apt-get indextargets "--format=$(REPO_URI) $(RELEASE) $(COMPONENT)"
                "Created-By: Packages" "Origin: Debian")
        string(REPLACE "\n" ";" _bt_repos "${_bt_out}")
        list(REMOVE_DUPLICATES _bt_repos)
        set(_bt_list "")
        set(_bt_signed "")
        if(EXISTS /usr/share/keyrings/debian-archive-keyring.gpg)
            set(_bt_signed "[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ")
        endif()
        foreach(repo IN LISTS _bt_repos)
            if(repo)
                string(APPEND _bt_list "deb-src ${_bt_signed}${repo}\n")
            endif()
        endforeach()
        if(NOT _bt_list)
            message(FATAL_ERROR "No Debian archive in apt's configuration to fetch Boost from")
        endif()
        file(WRITE ${_bt_root}/apt/sources.list "${_bt_list}")
        set(_bt_apt apt-get -q -o Dir::Etc::SourceList=${_bt_root}/apt/sources.list
                    -o Dir::Etc::SourceParts=${_bt_root}/apt/sources.list.d
                    -o Dir::State::Lists=${_bt_root}/apt/lists
                    -o Dir::Cache=${_bt_root}/apt/cache -o Acquire::Languages=none)
        execute_process(COMMAND id -u OUTPUT_VARIABLE _bt_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(_bt_uid STREQUAL "0")
            # Root would hand the download to the _apt user, who cannot write here.
            list(APPEND _bt_apt -o APT::Sandbox::User=root)
        endif()
        _bt_run(${_bt_apt} update)
        execute_process(COMMAND ${_bt_apt} source --download-only ${_bt_source_pkg}
                        WORKING_DIRECTORY ${_bt_root}/download RESULT_VARIABLE rc
                        OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "apt-get source ${_bt_source_pkg} failed:\n${out}\n${err}")
        endif()
        file(GLOB _bt_orig ${_bt_root}/download/*.orig.tar.*)
        file(GLOB _bt_debian ${_bt_root}/download/*.debian.tar.*)
        if(NOT _bt_orig OR NOT _bt_debian)
            message(FATAL_ERROR "apt-get source ${_bt_source_pkg} left no orig/debian tarballs")
        endif()
        # Only Boost.Thread's sources are unpacked (the whole tree is a gigabyte). Debian's
        # patches must leave them alone for that to be Debian's source: checked, not assumed.
        _bt_run(tar -xf ${_bt_debian} -C ${_bt_root}/download debian/patches)
        file(GLOB _bt_patches ${_bt_root}/download/debian/patches/*)
        foreach(patch IN LISTS _bt_patches)
            file(STRINGS ${patch} hits REGEX "^\\+\\+\\+ .*libs/thread/src/")
            if(hits)
                message(FATAL_ERROR "Debian patch ${patch} changes Boost.Thread's sources; "
                                    "this build does not apply patches yet")
            endif()
        endforeach()
        _bt_run(tar -xf ${_bt_orig} -C ${_bt_root}/src --strip-components=1 --wildcards
                "*/libs/thread/src/*")
        file(REMOVE_RECURSE ${_bt_root}/download ${_bt_root}/apt/lists ${_bt_root}/apt/cache)
        file(WRITE ${_bt_stamp} "${_bt_source_pkg}")
    endif()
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
