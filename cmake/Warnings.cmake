# One interface target that carries the project's warning flags.
add_library(kolvar_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(kolvar_warnings INTERFACE
        -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
        -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2)
    if(KOLVAR_WERROR)
        target_compile_options(kolvar_warnings INTERFACE -Werror)
    endif()
endif()
