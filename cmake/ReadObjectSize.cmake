# Reads the record host/ObjectSize.cpp compiles into its object file and writes the size it
# holds, in decimal, into OUT (only when it changed, so that nothing after it rebuilds).
#   cmake -DOBJECT=<ObjectSize.cpp's object file> -DOUT=<file> -P ReadObjectSize.cmake
file(STRINGS "${OBJECT}" record REGEX "KOLVAR_OBJECT_SIZE\\[[0-9]+\\]")
list(LENGTH record n)
if(NOT n EQUAL 1 OR NOT record MATCHES "KOLVAR_OBJECT_SIZE\\[([0-9]+)\\]")
    message(FATAL_ERROR "${OBJECT}: ${n} size records, wanted one")
endif()
math(EXPR size "${CMAKE_MATCH_1}") # (no leading zeros)
set(old "")
if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL "${size}\n")
    file(WRITE "${OUT}" "${size}\n")
endif()
