# Boost.Thread for the release build on Linux and macOS, linked into the Pd library file so
# that nothing binary travels beside it. Debian's libboost_thread.a is not position-independent, so the
# POSIX sources of Boost.Thread (from Debian's source package of the headers we compile
# against, unpacked by packaging/release.sh) are built here into a position-independent
# static library. Provides the target Boost::thread.
set(KOLVAR_BOOST_THREAD_SOURCE_DIR "" CACHE PATH "Boost source tree with libs/thread/src")
# For a cross build: a folder holding only boost/ (the build machine's /usr/include also
# holds its own C library, which the cross compiler must never see).
set(KOLVAR_BOOST_INCLUDE_DIR "" CACHE PATH "Folder that holds boost/, if not on the compiler's path")
if(NOT KOLVAR_BOOST_THREAD_SOURCE_DIR)
    message(FATAL_ERROR "KOLVAR_RELEASE needs KOLVAR_BOOST_THREAD_SOURCE_DIR "
                        "(packaging/release.sh sets it)")
endif()
set(_bts_src ${KOLVAR_BOOST_THREAD_SOURCE_DIR}/libs/thread/src)
set(_bts_files pthread/thread.cpp pthread/once.cpp future.cpp)
foreach(f IN LISTS _bts_files)
    if(NOT EXISTS ${_bts_src}/${f})
        message(FATAL_ERROR "Boost.Thread source ${_bts_src}/${f} missing")
    endif()
endforeach()
list(TRANSFORM _bts_files PREPEND ${_bts_src}/)

add_library(kolvar_boost_thread STATIC ${_bts_files})
set_target_properties(kolvar_boost_thread PROPERTIES POSITION_INDEPENDENT_CODE ON
                                                     OUTPUT_NAME boost_thread-pic)
target_compile_definitions(kolvar_boost_thread PRIVATE BOOST_THREAD_BUILD_LIB BOOST_THREAD_POSIX
                           INTERFACE BOOST_THREAD_USE_LIB)
target_link_libraries(kolvar_boost_thread PUBLIC Threads::Threads)
if(KOLVAR_BOOST_INCLUDE_DIR)
    target_include_directories(kolvar_boost_thread SYSTEM PUBLIC ${KOLVAR_BOOST_INCLUDE_DIR})
endif()
# Boost's own code, built as Boost builds it: its warnings are not ours.
target_compile_options(kolvar_boost_thread PRIVATE -w)
add_library(Boost::thread ALIAS kolvar_boost_thread)
message(STATUS "Boost.Thread (static, position-independent) from ${_bts_src}")
