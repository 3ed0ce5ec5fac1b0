# Cross build for macOS 11 and later, one architecture per build tree, on Debian without an
# Apple SDK: Zig 0.11's clang compiles (it carries macOS headers, libc++ and a libSystem stub)
# and Debian's ld64.lld 16 links (lld 14 writes a broken arm64 unwind table).
#   cmake -S . -B build-mac-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/macos-zig.cmake \
#         -DKOLVAR_MACOS_ARCH=arm64 -DKOLVAR_ZIG=/path/to/zig
# packaging/macos-toolchain.sh fetches the pinned Zig and installs lld-16; the release joins
# the two architectures' files into one with llvm-lipo.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20) # Darwin 20 is macOS 11

# Try-compile projects read this file again and see only these of the caller's variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KOLVAR_MACOS_ARCH KOLVAR_ZIG KOLVAR_LD64
     KOLVAR_MACOS_DRIVER_DIR KOLVAR_ZIG_CACHE)

if(NOT KOLVAR_MACOS_ARCH MATCHES "^(x86_64|arm64)$")
    message(FATAL_ERROR "KOLVAR_MACOS_ARCH is '${KOLVAR_MACOS_ARCH}': x86_64 or arm64")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${KOLVAR_MACOS_ARCH})
if(KOLVAR_MACOS_ARCH STREQUAL arm64)
    set(KOLVAR_ZIG_TARGET aarch64-macos.11.0)
else()
    set(KOLVAR_ZIG_TARGET x86_64-macos.11.0)
endif()
set(KOLVAR_MACOS_MIN 11.0)

if(NOT KOLVAR_ZIG)
    set(_kolvar_cache "$ENV{KOLVAR_CACHE}")
    if(NOT _kolvar_cache)
        set(_kolvar_cache "$ENV{HOME}/.cache/kolvar")
    endif()
    find_program(KOLVAR_ZIG zig HINTS ${_kolvar_cache}/macos/zig-0.11.0 REQUIRED)
endif()
if(NOT KOLVAR_LD64)
    find_program(KOLVAR_LD64 NAMES ld64.lld-16 HINTS /usr/lib/llvm-16/bin REQUIRED)
endif()
# Zig's own files: the libSystem stub of macOS 11 and its cache of built runtimes.
get_filename_component(_zig_dir "${KOLVAR_ZIG}" REALPATH)
get_filename_component(_zig_dir "${_zig_dir}" DIRECTORY)
set(KOLVAR_LIBSYSTEM ${_zig_dir}/lib/libc/darwin/libSystem.11.tbd)
if(NOT EXISTS ${KOLVAR_LIBSYSTEM})
    message(FATAL_ERROR "${KOLVAR_LIBSYSTEM} missing: KOLVAR_ZIG is not Zig 0.11")
endif()
# (another cache can be given: the release suite builds once with an empty one)
if(NOT KOLVAR_ZIG_CACHE)
    set(KOLVAR_ZIG_CACHE ${_zig_dir}-cache)
endif()

# CMake's own checks compile without linking: a link needs Zig's runtime archives, which Zig
# builds (a minute of CPU per architecture) for each optimisation level, and the checks'
# level is not the code's.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The driver, written once per build tree (try-compile projects use the caller's).
if(NOT KOLVAR_MACOS_DRIVER_DIR)
    set(KOLVAR_MACOS_DRIVER_DIR ${CMAKE_BINARY_DIR}/macos-driver)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/macos-c++.in ${KOLVAR_MACOS_DRIVER_DIR}/c++ @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CMAKE_CXX_COMPILER ${KOLVAR_MACOS_DRIVER_DIR}/c++)
find_program(CMAKE_AR NAMES llvm-ar-16 llvm-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-16 llvm-ranlib REQUIRED)
# Stripping after the link would break the arm64 slice's code signature: the link leaves
# out the debug map and the local symbols instead (-S -x).
set(CMAKE_STRIP "" CACHE FILEPATH "" FORCE)

# No SDK: the target names the macOS version, Zig brings the headers.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "" FORCE)

# Apple's arm64 ABI wants frame pointers, which Zig drops when optimising; Boost 1.74 needs
# to be told that libc++ 16 in C++17 has no std::unary_function.
set(CMAKE_CXX_FLAGS_INIT "-fno-omit-frame-pointer -DBOOST_NO_CXX98_FUNCTION_BASE")
# The bytes do not depend on where the trees are: file names that reach the code (Boost's
# exception records) are written relative to them.
foreach(dir IN ITEMS "${CMAKE_SOURCE_DIR}" "${KOLVAR_BOOST_INCLUDE_DIR}"
                     "${KOLVAR_BOOST_THREAD_SOURCE_DIR}")
    if(dir)
        string(APPEND CMAKE_CXX_FLAGS_INIT " -ffile-prefix-map=${dir}/=")
    endif()
endforeach()
# Zig emits debug information unless told not to.
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O3 -DNDEBUG -g0")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG -g0")
foreach(kind EXE MODULE SHARED)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-dead_strip,-S,-x")
endforeach()
# A program exports only its Mach-O header. Otherwise the weak definitions of the libc++ and
# compiler-rt linked in (operator new and delete, memcpy, sin, ...) are exported and bound
# weakly, and dyld would hand the program's operator new to the system's C++ code.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-exported_symbol,__mh_execute_header")

# Pd's header is the same for every platform; only its own folder is used, never
# /usr/include, which holds the build machine's C library.
if(NOT DEFINED PD_INCLUDE_DIR AND EXISTS /usr/include/pd/m_pd.h)
    set(PD_INCLUDE_DIR /usr/include/pd CACHE PATH "Folder of Pd's m_pd.h")
endif()
set(CMAKE_FIND_ROOT_PATH ${_zig_dir}/lib)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
