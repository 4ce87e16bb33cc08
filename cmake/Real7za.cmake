# Debian's 7za is a two-line shell script that only execs the real tool. The
# seat runs 7-Zip for every answer it packs: a link straight to the tool saves
# starting a shell each time. Any other 7za is kept as it is.
#   ec_real_7za(<out-var> <7za path>)
function(ec_real_7za AOut APath)
    set(real "${APath}")
    if(NOT APath STREQUAL "" AND EXISTS "${APath}" AND NOT IS_DIRECTORY "${APath}")
        file(SIZE "${APath}" size)
        if(size LESS 256)
            file(READ "${APath}" text)
            if(text MATCHES "^#! ?/bin/sh\n+exec (/[^ \t\n\"]+) \"\\$@\"\n*$")
                # Read after the match: an argument of the same if() is expanded before it.
                set(tool "${CMAKE_MATCH_1}")
                if(EXISTS "${tool}")
                    set(real "${tool}")
                endif()
            endif()
        endif()
    endif()
    set(${AOut} "${real}" PARENT_SCOPE)
endfunction()
