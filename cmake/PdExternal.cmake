# Finds Pd's header and declares a Pd external: a module named after the class with the
# extension Pd loads on each platform (Pd 0.53 does not look for the newer .so names).
include(${CMAKE_CURRENT_LIST_DIR}/PdSetupName.cmake)
find_path(PD_INCLUDE_DIR m_pd.h PATH_SUFFIXES pd REQUIRED
          HINTS ${PD_INCLUDE_HINT} /usr/include /usr/local/include
                /Applications/Pd.app/Contents/Resources/src)

# Pd's float and sample size: 32 for Pd, 64 for its double-precision flavour (Pd 0.55's
# puredata64), which loads only names of the form kolvar~.linux-amd64-64.so.
set(KOLVAR_PD_FLOATSIZE 32 CACHE STRING "Pd's float size the external is built for: 32 or 64")
set_property(CACHE KOLVAR_PD_FLOATSIZE PROPERTY STRINGS 32 64)
if(NOT KOLVAR_PD_FLOATSIZE MATCHES "^(32|64)$")
    message(FATAL_ERROR "KOLVAR_PD_FLOATSIZE is ${KOLVAR_PD_FLOATSIZE}: 32 or 64")
endif()

# Pd's loader's names for the platform: the system, the CPU the compiler targets (not the
# build machine's), and the generic file name.
if(WIN32)
    set(_pd_os windows)
    set(_pd_ext .dll)
    set(PD_EXTERNAL_SUFFIX .dll)
    include(PdWindows)
elseif(APPLE)
    set(_pd_os darwin)
    set(_pd_ext .so)
    set(PD_EXTERNAL_SUFFIX .pd_darwin)
else()
    set(_pd_os linux)
    set(_pd_ext .so)
    set(PD_EXTERNAL_SUFFIX .pd_linux)
endif()
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _pd_cpu)
if(_pd_cpu MATCHES "^(x86_64|amd64|x64)$")
    set(_pd_cpu amd64)
elseif(_pd_cpu MATCHES "^(aarch64|arm64)")
    set(_pd_cpu arm64)
elseif(_pd_cpu MATCHES "^(i.86|x86)$")
    set(_pd_cpu i386)
elseif(_pd_cpu MATCHES "^armv6")
    set(_pd_cpu armv6) # (cmake/linux-armv6-zig.cmake: the release's 32-bit ARM library)
elseif(_pd_cpu MATCHES "^arm")
    set(_pd_cpu armv7)
endif()
if(APPLE AND KOLVAR_RELEASE)
    # The release's macOS file is universal: packaging/release.sh joins the x86_64 and arm64
    # slices, each linked under the universal file's name.
    set(_pd_cpu fat)
endif()

# The release names a 32-bit-float file for its architecture, which every Pd from 0.51 on
# tries before the generic name, so that the builds for several architectures share one
# folder.
set(_pd_release_name_windows_amd64 .m_amd64)
set(_pd_release_name_linux_amd64 .l_amd64)
set(_pd_release_name_linux_arm64 .l_arm64)
set(_pd_release_name_linux_armv6 .l_arm) # (every 32-bit ARM Pd tries .l_arm)
set(_pd_release_name_linux_armv7 .l_arm)
set(_pd_release_name_darwin_fat .d_fat) # (Pd 0.55's double precision: .darwin-fat-64.so)
# The only names a double-precision Pd loads, such as kolvar~.linux-amd64-64.so.
set(_pd_double_name ".${_pd_os}-${_pd_cpu}-64${_pd_ext}")
set(_pd_release_name ${PD_EXTERNAL_SUFFIX})
if(DEFINED _pd_release_name_${_pd_os}_${_pd_cpu})
    set(_pd_release_name ${_pd_release_name_${_pd_os}_${_pd_cpu}})
endif()

# A Pd refuses a library of the other float size; the set-up routine then names the package's
# file for the Pd's own (PD_OTHER_FLOATSIZE_SUFFIX).
if(KOLVAR_PD_FLOATSIZE EQUAL 64)
    set(PD_EXTERNAL_SUFFIX ${_pd_double_name})
    set(PD_OTHER_FLOATSIZE 32)
    set(PD_OTHER_FLOATSIZE_SUFFIX ${_pd_release_name})
else()
    set(PD_OTHER_FLOATSIZE 64)
    set(PD_OTHER_FLOATSIZE_SUFFIX ${_pd_double_name})
    if(KOLVAR_RELEASE)
        if(NOT DEFINED _pd_release_name_${_pd_os}_${_pd_cpu})
            message(FATAL_ERROR "KOLVAR_RELEASE: no Pd library name for ${_pd_os} on "
                                "${CMAKE_SYSTEM_PROCESSOR}")
        endif()
        set(PD_EXTERNAL_SUFFIX ${_pd_release_name})
    endif()
endif()

# Each library exports its own set-up routine and nothing else; the lists the linkers take
# are written from the class name into the build folder.
#   pd_export_only_setup(TARGET CLASS_NAME)
function(pd_export_only_setup target class_name)
    pd_setup_name(PD_SETUP_NAME "${class_name}")
    set(list_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-exports)
    if(WIN32)
        # A module-definition file: the DLL's export table is exactly this list.
        file(WRITE ${list_dir}/exports.def "EXPORTS\n    ${PD_SETUP_NAME}\n")
        target_link_options(${target} PRIVATE ${list_dir}/exports.def)
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list_dir}/exports.def)
    elseif(APPLE)
        target_link_options(${target} PRIVATE "LINKER:-exported_symbol,_${PD_SETUP_NAME}")
    elseif(KOLVAR_RELEASE)
        # The version script also hides what Boost's headers mark visible on purpose.
        configure_file(${PROJECT_SOURCE_DIR}/cmake/pd-external.map.in ${list_dir}/exports.map
                       @ONLY)
        target_link_options(${target} PRIVATE -Wl,--version-script=${list_dir}/exports.map)
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${list_dir}/exports.map)
    endif()
endfunction()

function(add_pd_external target class_name)
    add_library(${target} MODULE ${ARGN})
    # Pd's header as a system header: its own warnings are not ours.
    target_include_directories(${target} SYSTEM PRIVATE ${PD_INCLUDE_DIR})
    target_compile_definitions(${target} PRIVATE PD_FLOATSIZE=${KOLVAR_PD_FLOATSIZE}
        KOLVAR_OTHER_FLOATSIZE=${PD_OTHER_FLOATSIZE}
        KOLVAR_OTHER_FLOATSIZE_FILE="${class_name}${PD_OTHER_FLOATSIZE_SUFFIX}")
    set_target_properties(${target} PROPERTIES
        PREFIX "" OUTPUT_NAME "${class_name}" SUFFIX "${PD_EXTERNAL_SUFFIX}"
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    if(WIN32)
        pd_windows_link(${target})
    elseif(APPLE)
        # Pd's functions are found in Pd when it loads the bundle, as Pd's own build does;
        # only the set-up routine is exported (Boost's and libc++'s symbols stay inside).
        target_link_options(${target} PRIVATE -undefined dynamic_lookup)
    elseif(UNIX AND KOLVAR_RELEASE)
        # Everything linked in, its symbols hidden (--exclude-libs): libstdc++ and libgcc too,
        # so the library needs no GLIBCXX version of the machine and no run path.
        set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON INSTALL_RPATH "")
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                            -Wl,--exclude-libs,ALL -Wl,--as-needed)
    elseif(UNIX)
        # Find libraries shipped beside the external, and keep the symbols of the static
        # libraries linked in to ourselves, away from other externals.
        set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
        target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
    endif()
    pd_export_only_setup(${target} "${class_name}")
endfunction()
