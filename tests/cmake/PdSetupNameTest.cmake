# cmake -DREPO=<source dir> -P PdSetupNameTest.cmake
# pd_setup_name() against the names Pd's loader (s_loader.c) looks up for each class name.
include(${REPO}/cmake/PdSetupName.cmake)
set(cases
    "kolvar~=kolvar_tilde_setup"
    "kolvar-reopen~=setup_kolvar0x2dreopen_tilde"
    "plain=plain_setup"
    "under_score9=under_score9_setup"
    "mid~tilde=setup_mid0x7etilde"
    "a.b~=setup_a0x2eb_tilde"
    "x+=setup_x0x2b")
foreach(case ${cases})
    string(REPLACE "=" ";" pair "${case}")
    list(GET pair 0 class)
    list(GET pair 1 want)
    pd_setup_name(got "${class}")
    if(NOT got STREQUAL want)
        message(FATAL_ERROR "pd_setup_name(${class}): got '${got}', Pd looks for '${want}'")
    endif()
endforeach()
message(STATUS "pd_setup_name: Pd's set-up name for every class name")
