# Cross build for Linux on armv7l with Debian's arm-linux-gnueabihf cross compiler, as in the release's
# Debian 11 build root (packaging/release.sh), whose arm-linux-gnueabihf C library is glibc 2.31.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Pd's header is the same for every architecture: only its own folder is used, never
# /usr/include itself, which holds the build machine's C library.
if(NOT DEFINED PD_INCLUDE_DIR AND EXISTS /usr/include/pd/m_pd.h)
    set(PD_INCLUDE_DIR /usr/include/pd CACHE PATH "Folder of Pd's m_pd.h")
endif()
