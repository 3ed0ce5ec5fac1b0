# Finds Pd's header and declares a Pd external: a module named after the class with the
# extension Pd loads on each platform (Pd 0.53 does not look for the newer .so names).
find_path(PD_INCLUDE_DIR m_pd.h PATH_SUFFIXES pd REQUIRED
          HINTS ${PD_INCLUDE_HINT} /usr/include /usr/local/include
                /Applications/Pd.app/Contents/Resources/src)

if(WIN32)
    set(PD_EXTERNAL_SUFFIX ".dll")
    include(PdWindows)
elseif(APPLE)
    set(PD_EXTERNAL_SUFFIX ".pd_darwin")
else()
    set(PD_EXTERNAL_SUFFIX ".pd_linux")
endif()

function(add_pd_external target class_name)
    add_library(${target} MODULE ${ARGN})
    # Pd's header as a system header: its own warnings are not ours.
    target_include_directories(${target} SYSTEM PRIVATE ${PD_INCLUDE_DIR})
    set_target_properties(${target} PROPERTIES
        PREFIX "" OUTPUT_NAME "${class_name}" SUFFIX "${PD_EXTERNAL_SUFFIX}"
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
    if(WIN32)
        pd_windows_link(${target})
    elseif(APPLE)
        target_link_options(${target} PRIVATE -undefined dynamic_lookup)
    elseif(UNIX)
        # Find libraries shipped beside the external, and keep the symbols of the static
        # libraries linked in to ourselves, away from other externals.
        set_target_properties(${target} PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
        target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
    endif()
endfunction()
