# Cross build for 64-bit Windows with Debian's mingw-w64 (the posix thread variant, whose
# runtime pieces are linked statically, so the results need no MinGW DLL at load time).
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KOLVAR_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KOLVAR_MINGW_TRIPLE}-gcc-posix ${KOLVAR_MINGW_TRIPLE}-gcc
             REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KOLVAR_MINGW_TRIPLE}-g++-posix ${KOLVAR_MINGW_TRIPLE}-g++
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KOLVAR_MINGW_TRIPLE}-windres)
find_program(CMAKE_DLLTOOL NAMES ${KOLVAR_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${KOLVAR_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${KOLVAR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Pd's header is the same for every platform, so Debian's serves the cross build; only its
# folder is used, never /usr/include itself, which holds the build machine's C library.
if(NOT DEFINED PD_INCLUDE_DIR AND EXISTS /usr/include/pd/m_pd.h)
    set(PD_INCLUDE_DIR /usr/include/pd CACHE PATH "Folder of Pd's m_pd.h")
endif()


# libgcc, libstdc++ and winpthread go into every module, so nothing beyond Windows' own DLLs
# (and, for the external, pd.dll) is needed at load time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
