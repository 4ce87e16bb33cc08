# Packs the paper package: cmake -P make_package.cmake with
#   STAGE_DIR, OUT (Default_Paper.oee), PW_INPUT (the package password twice,
#   one a line, for 7-Zip's standard input), SEVENZIP and FILES (paper.xml,
#   zippwd.dat, the item archives and the answer prompt; separated by "|").
# The package is a 7z archive with encrypted headers; its files sit at the top
# level, so unpacking it into the examinee's paper folder gives paper.xml,
# zippwd.dat and <itemId>.zip side by side.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" FILES "${FILES}")
file(REMOVE_RECURSE "${STAGE_DIR}")
file(MAKE_DIRECTORY "${STAGE_DIR}")
set(names "")
foreach(f IN LISTS FILES)
    file(COPY "${f}" DESTINATION "${STAGE_DIR}")
    get_filename_component(name "${f}" NAME)
    list(APPEND names "${name}")
endforeach()

file(REMOVE "${OUT}")
execute_process(COMMAND "${SEVENZIP}" a -t7z -mx5 -ms=off -mhe=on -p "${OUT}" ${names}
                WORKING_DIRECTORY "${STAGE_DIR}"
                INPUT_FILE "${PW_INPUT}"
                OUTPUT_VARIABLE out ERROR_VARIABLE out
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    file(REMOVE "${OUT}")
    message(FATAL_ERROR "7za failed (${rc}) packing ${OUT}:\n${out}")
endif()
