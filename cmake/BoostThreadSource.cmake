# Boost.Thread's sources from Debian's source package of the installed Boost headers, for the
# builds that compile Boost.Thread against those headers themselves (Windows and macOS). One
# fetch per Boost version, into a folder of its own in the download cache outside any build
# tree (${KOLVAR_CACHE:-$HOME/.cache/kolvar}/boost), so the builds can run in any order and
# share it.
#
# boost_thread_source(INCLUDE_DIR OUT_VAR): OUT_VAR is the folder for the headers in
# INCLUDE_DIR/boost. It holds src/libs/thread/src (Boost.Thread's sources only; the whole
# tree is a gigabyte) and include/boost (a link to INCLUDE_DIR/boost, so that a cross
# compiler can be given Boost's headers without the rest of /usr/include, which holds the
# build machine's C library).
#
# As a script it prints that folder:
#   cmake [-DKOLVAR_BOOST_INCLUDE_DIR=/usr/include] -P cmake/BoostThreadSource.cmake
#
# The source comes through apt-get with a configuration of the fetch's own (its own source
# list with deb-src lines for the Debian archives the machine already uses, its own lists and
# cache), so the machine's apt state is left alone. Runs wait for each other on a lock in the
# cache, and a fetch is unpacked beside the folder and renamed into place when complete, so
# neither two builds at once nor an interrupted fetch leave a half-unpacked tree.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    cmake_policy(VERSION 3.18) # what the build's CMakeLists.txt asks for
endif()
include(${CMAKE_CURRENT_LIST_DIR}/DebianSourceOf.cmake)

function(_bts_run dir)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
                    WORKING_DIRECTORY ${dir})
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " cmd "${ARGN}")
        message(FATAL_ERROR "Boost.Thread source: '${cmd}' failed (${rc}):\n${out}\n${err}")
    endif()
    set(_bts_out "${out}" PARENT_SCOPE)
endfunction()

# Fetches SOURCE_PKG (NAME=VERSION) and unpacks Boost.Thread's sources into NEW/src.
function(_bts_fetch source_pkg new)
    set(apt_dir ${new}/apt)
    set(download ${new}/download)
    file(MAKE_DIRECTORY ${apt_dir}/lists/partial ${apt_dir}/cache/archives/partial
                        ${apt_dir}/sources.list.d ${download} ${new}/src)
    # deb-src twins of the Debian archives the machine installs from.
    _bts_run(${new} apt-get indextargets "--format=$(REPO_URI) $(RELEASE) $(COMPONENT)"
             "Created-By: Packages" "Origin: Debian")
    string(REPLACE "\n" ";" repos "${_bts_out}")
    list(REMOVE_DUPLICATES repos)
    set(list "")
    set(signed "")
    if(EXISTS /usr/share/keyrings/debian-archive-keyring.gpg)
        set(signed "[signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ")
    endif()
    foreach(repo IN LISTS repos)
        if(repo)
            string(APPEND list "deb-src ${signed}${repo}\n")
        endif()
    endforeach()
    if(NOT list)
        message(FATAL_ERROR "No Debian archive in apt's configuration to fetch Boost from")
    endif()
    file(WRITE ${apt_dir}/sources.list "${list}")
    set(apt apt-get -q -o Dir::Etc::SourceList=${apt_dir}/sources.list
                -o Dir::Etc::SourceParts=${apt_dir}/sources.list.d
                -o Dir::State::Lists=${apt_dir}/lists -o Dir::Cache=${apt_dir}/cache
                -o Acquire::Languages=none)
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(uid STREQUAL "0")
        # Root would hand the download to the _apt user, who cannot write here.
        list(APPEND apt -o APT::Sandbox::User=root)
    endif()
    _bts_run(${new} ${apt} update)
    _bts_run(${download} ${apt} source --download-only ${source_pkg})
    file(GLOB orig ${download}/*.orig.tar.*)
    file(GLOB debian ${download}/*.debian.tar.*)
    if(NOT orig OR NOT debian)
        message(FATAL_ERROR "apt-get source ${source_pkg} left no orig/debian tarballs")
    endif()
    # Only Boost.Thread's sources are unpacked. Debian's patches must leave them alone for
    # that to be Debian's source: checked, not assumed.
    _bts_run(${download} tar -xf ${debian} -C ${download} debian/patches)
    file(GLOB patches ${download}/debian/patches/*)
    foreach(patch IN LISTS patches)
        file(STRINGS ${patch} hits REGEX "^\\+\\+\\+ .*libs/thread/src/")
        if(hits)
            message(FATAL_ERROR "Debian patch ${patch} changes Boost.Thread's sources; "
                                "this build does not apply patches yet")
        endif()
    endforeach()
    _bts_run(${new} tar -xf ${orig} -C ${new}/src --strip-components=1 --wildcards
             "*/libs/thread/src/*")
    file(REMOVE_RECURSE ${download} ${apt_dir})
endfunction()

function(boost_thread_source include_dir out_var)
    set(version_header ${include_dir}/boost/version.hpp)
    if(NOT EXISTS ${version_header})
        message(FATAL_ERROR "Boost headers not found at ${include_dir}/boost "
                            "(apt-get install libboost-thread-dev)")
    endif()
    if(DEFINED ENV{KOLVAR_CACHE} AND NOT "$ENV{KOLVAR_CACHE}" STREQUAL "")
        set(cache $ENV{KOLVAR_CACHE}/boost)
    else()
        set(cache $ENV{HOME}/.cache/kolvar/boost)
    endif()
    # The Debian package that owns the headers names the source package and version to fetch
    # (one, also when Boost's headers are installed for several architectures).
    debian_source_of(${version_header} source_pkg)
    string(REGEX REPLACE "[^A-Za-z0-9.+~-]" "_" name "${source_pkg}")
    set(dir ${cache}/${name})
    file(MAKE_DIRECTORY ${cache})
    file(LOCK ${cache}/.lock GUARD FUNCTION TIMEOUT 1800 RESULT_VARIABLE locked)
    if(NOT locked EQUAL 0)
        message(FATAL_ERROR "Boost.Thread source: no lock on ${cache}/.lock: ${locked}")
    endif()
    set(fetched "")
    if(EXISTS ${dir}/.fetched)
        file(READ ${dir}/.fetched fetched)
    endif()
    if(NOT fetched STREQUAL source_pkg)
        if(CMAKE_SCRIPT_MODE_FILE)
            set(mode NOTICE) # stdout is the answer
        else()
            set(mode STATUS)
        endif()
        message(${mode} "Fetching Boost.Thread sources of ${source_pkg} from Debian into ${dir}")
        file(REMOVE_RECURSE ${dir}.new)
        _bts_fetch(${source_pkg} ${dir}.new)
        file(WRITE ${dir}.new/.fetched "${source_pkg}")
        file(REMOVE_RECURSE ${dir})
        file(RENAME ${dir}.new ${dir})
    endif()
    if(NOT IS_SYMLINK ${dir}/include/boost)
        file(MAKE_DIRECTORY ${dir}/include)
        file(CREATE_LINK ${include_dir}/boost ${dir}/include/boost SYMBOLIC)
    endif()
    set(${out_var} ${dir} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT KOLVAR_BOOST_INCLUDE_DIR)
        set(KOLVAR_BOOST_INCLUDE_DIR /usr/include)
    endif()
    boost_thread_source(${KOLVAR_BOOST_INCLUDE_DIR} _bts_dir)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${_bts_dir}")
endif()
