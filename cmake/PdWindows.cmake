# Windows externals link against pd.dll. Its import library is made from pd.def with dlltool,
# and the link runs with --no-undefined, so a Pd function the external uses but pd.def does
# not list fails at link time instead of when Pd loads the library.
find_program(PD_DLLTOOL NAMES ${CMAKE_DLLTOOL} x86_64-w64-mingw32-dlltool dlltool REQUIRED)
set(PD_WINDOWS_DEF ${CMAKE_CURRENT_LIST_DIR}/pd.def)
set(PD_IMPORT_LIB ${CMAKE_BINARY_DIR}/pd-import/libpd.dll.a)
if(KOLVAR_PD_FLOATSIZE EQUAL 64)
    # m_pd.h turns class_new into class_new64 for double precision; Pd exports both and
    # each refuses a library of the other float size.
    file(READ ${PD_WINDOWS_DEF} _pd_def)
    string(REGEX REPLACE "\n([ \t]*)class_new\n" "\n\\1class_new64\n" _pd_def "${_pd_def}")
    set(PD_WINDOWS_DEF ${CMAKE_BINARY_DIR}/pd-import/pd.def)
    file(WRITE ${PD_WINDOWS_DEF} "${_pd_def}")
endif()

add_custom_command(OUTPUT ${PD_IMPORT_LIB}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/pd-import
    COMMAND ${PD_DLLTOOL} --input-def ${PD_WINDOWS_DEF} --dllname pd.dll
            --output-lib ${PD_IMPORT_LIB}
    DEPENDS ${PD_WINDOWS_DEF}
    COMMENT "Import library of pd.dll from pd.def")
add_custom_target(pd_import_lib DEPENDS ${PD_IMPORT_LIB})

function(pd_windows_link target)
    add_dependencies(${target} pd_import_lib)
    target_link_libraries(${target} PRIVATE ${PD_IMPORT_LIB})
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
endfunction()
