# debian_source_of(FILE OUT_VAR): the Debian source package, as NAME=VERSION, of the installed
# package that owns FILE (for apt-get source).
#
# With a package installed for several architectures, dpkg names one owner per architecture
# ("libboost1.74-dev:amd64, libboost1.74-dev:arm64: /usr/include/boost/version.hpp"), and
# dpkg-query -W on the bare name prints one record per architecture. So each owner is asked
# by its own qualified name; Multi-Arch: same packages are one source at one version, and
# owners that disagree are an error rather than a guess.
function(debian_source_of file out_var)
    execute_process(COMMAND dpkg-query -S ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dpkg-query -S ${file} failed (${rc}): ${err}")
    endif()
    string(REPLACE "\n" ";" lines "${out}")
    set(sources "")
    foreach(line IN LISTS lines)
        # "diversion by ..." lines name no owner.
        if(line MATCHES "^diversion " OR NOT line MATCHES "^([^ ].*): (/.*)$")
            continue()
        endif()
        string(REPLACE ", " ";" owners "${CMAKE_MATCH_1}")
        foreach(owner IN LISTS owners)
            execute_process(COMMAND dpkg-query -W "-f=\${source:Package}=\${source:Version}"
                                    ${owner}
                            RESULT_VARIABLE rc OUTPUT_VARIABLE src ERROR_VARIABLE err)
            if(NOT rc EQUAL 0 OR NOT src MATCHES "^[^=]+=[^=]+$")
                message(FATAL_ERROR "dpkg-query -W ${owner}: '${src}' ${err}")
            endif()
            list(APPEND sources "${src}")
        endforeach()
    endforeach()
    list(REMOVE_DUPLICATES sources)
    list(LENGTH sources n)
    if(NOT n EQUAL 1)
        message(FATAL_ERROR "${file}: owned by packages of ${n} different sources: ${sources}")
    endif()
    set(${out_var} "${sources}" PARENT_SCOPE)
endfunction()
