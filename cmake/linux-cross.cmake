# Cross build for Linux on ARM with Debian's cross compilers, as in the release's Debian 11
# build root (packaging/release.sh), whose cross C libraries are glibc 2.31:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-cross.cmake \
#         -DKOLVAR_CROSS_TRIPLE=aarch64-linux-gnu        (or arm-linux-gnueabihf)
set(_cross_cpu_aarch64-linux-gnu aarch64)
set(_cross_cpu_arm-linux-gnueabihf armv7l)
if(NOT DEFINED _cross_cpu_${KOLVAR_CROSS_TRIPLE})
    message(FATAL_ERROR "KOLVAR_CROSS_TRIPLE is '${KOLVAR_CROSS_TRIPLE}': "
                        "aarch64-linux-gnu or arm-linux-gnueabihf")
endif()
# The compiler checks' projects read this file again: they need the triple too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KOLVAR_CROSS_TRIPLE)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_cross_cpu_${KOLVAR_CROSS_TRIPLE}})
set(CMAKE_C_COMPILER ${KOLVAR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KOLVAR_CROSS_TRIPLE}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${KOLVAR_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Pd's header is the same for every architecture: only its own folder is used, never
# /usr/include itself, which holds the build machine's C library.
if(NOT DEFINED PD_INCLUDE_DIR AND EXISTS /usr/include/pd/m_pd.h)
    set(PD_INCLUDE_DIR /usr/include/pd CACHE PATH "Folder of Pd's m_pd.h")
endif()
