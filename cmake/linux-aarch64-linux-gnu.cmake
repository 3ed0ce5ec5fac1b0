# Cross build for Linux on aarch64 with Debian's aarch64-linux-gnu cross compiler, as in the release's
# Debian 11 build root (packaging/release.sh), whose aarch64-linux-gnu C library is glibc 2.31.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Pd's header is the same for every architecture: only its own folder is used, never
# /usr/include itself, which holds the build machine's C library.
if(NOT DEFINED PD_INCLUDE_DIR AND EXISTS /usr/include/pd/m_pd.h)
    set(PD_INCLUDE_DIR /usr/include/pd CACHE PATH "Folder of Pd's m_pd.h")
endif()
