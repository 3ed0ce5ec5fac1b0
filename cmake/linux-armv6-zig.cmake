# Cross build for 32-bit ARM Linux on ARMv6 with VFPv2, hard-float: Raspberry Pi OS's baseline,
# which every Raspberry Pi runs (the Pi 1 and Zero have an ARM1176). Debian armhf's compilers
# and their static libstdc++ and libgcc are ARMv7 Thumb-2 code; Zig 0.11 builds the C++
# runtime (libc++, libc++abi, libunwind, compiler-rt) and the C library's start files for the
# CPU it compiles for, and links against its own stubs of glibc 2.31, so nothing of the build
# machine's C library is used:
#   cmake -S . -B build-armv6 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-armv6-zig.cmake \
#         -DKOLVAR_ZIG=/path/to/zig     (packaging/zig-toolchain.sh fetches it)
# -DKOLVAR_ARM_LIBC=musl makes static programs on Zig's musl instead: the test programs that
# run under `qemu-arm -cpu arm1176`, for which no ARMv6 build of glibc is at hand.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6l)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KOLVAR_ZIG KOLVAR_ARM_LIBC KOLVAR_ZIG_CACHE
     KOLVAR_ARM_DRIVER_DIR)

if(NOT KOLVAR_ARM_LIBC)
    set(KOLVAR_ARM_LIBC glibc)
endif()
if(KOLVAR_ARM_LIBC STREQUAL glibc)
    set(KOLVAR_ZIG_TARGET arm-linux-gnueabihf.2.31)
elseif(KOLVAR_ARM_LIBC STREQUAL musl)
    set(KOLVAR_ZIG_TARGET arm-linux-musleabihf)
else()
    message(FATAL_ERROR "KOLVAR_ARM_LIBC is '${KOLVAR_ARM_LIBC}': glibc or musl")
endif()
# ARM state only: the ARM1176's Thumb is Thumb-1, and the code needs none of it.
set(KOLVAR_ZIG_CPU arm1176jzf_s)

if(NOT KOLVAR_ZIG)
    set(_kolvar_cache "$ENV{KOLVAR_CACHE}")
    if(NOT _kolvar_cache)
        set(_kolvar_cache "$ENV{HOME}/.cache/kolvar")
    endif()
    find_program(KOLVAR_ZIG zig HINTS ${_kolvar_cache}/macos/zig-0.11.0 REQUIRED)
endif()
get_filename_component(_zig_dir "${KOLVAR_ZIG}" REALPATH)
get_filename_component(_zig_dir "${_zig_dir}" DIRECTORY)
if(NOT KOLVAR_ZIG_CACHE)
    set(KOLVAR_ZIG_CACHE ${_zig_dir}-cache)
endif()

# CMake's own checks compile without linking: a link builds Zig's runtime for the checks'
# optimisation level, a minute of CPU that the code's own level does not reuse.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# The driver (c++, and ar and ranlib, which are Zig's too), written once per build tree.
if(NOT KOLVAR_ARM_DRIVER_DIR)
    set(KOLVAR_ARM_DRIVER_DIR ${CMAKE_BINARY_DIR}/armv6-driver)
endif()
# (the driver links a dynamic program once more, with this version script)
file(WRITE ${KOLVAR_ARM_DRIVER_DIR}/program.map "{ local: *; };\n")
# (configure_file takes no permissions before CMake 3.19; the release's build root has 3.18)
foreach(tool c++ ar ranlib)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/linux-armv6-zig.in
                   ${KOLVAR_ARM_DRIVER_DIR}/configured/${tool} @ONLY)
    file(COPY ${KOLVAR_ARM_DRIVER_DIR}/configured/${tool} DESTINATION ${KOLVAR_ARM_DRIVER_DIR}
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_CXX_COMPILER ${KOLVAR_ARM_DRIVER_DIR}/c++)
if(KOLVAR_ARM_LIBC STREQUAL musl)
    set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
endif()
set(CMAKE_AR ${KOLVAR_ARM_DRIVER_DIR}/ar CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB ${KOLVAR_ARM_DRIVER_DIR}/ranlib CACHE FILEPATH "" FORCE)
# `cmake --install --strip`: binutils for armhf (the release's build root has them) or LLVM's.
find_program(CMAKE_STRIP NAMES arm-linux-gnueabihf-strip llvm-strip-16 llvm-strip REQUIRED)

# Boost 1.74 needs to be told that libc++ 16 in C++17 has no std::unary_function.
set(CMAKE_CXX_FLAGS_INIT "-DBOOST_NO_CXX98_FUNCTION_BASE")
# Zig emits debug information unless told not to.
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-O3 -DNDEBUG -g0")
set(CMAKE_CXX_FLAGS_MINSIZEREL_INIT "-Os -DNDEBUG -g0")

# Pd's header is the same for every architecture: only its own folder is used, never
# /usr/include itself, which holds the build machine's C library.
if(NOT DEFINED PD_INCLUDE_DIR AND EXISTS /usr/include/pd/m_pd.h)
    set(PD_INCLUDE_DIR /usr/include/pd CACHE PATH "Folder of Pd's m_pd.h")
endif()
set(CMAKE_FIND_ROOT_PATH ${_zig_dir}/lib)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
