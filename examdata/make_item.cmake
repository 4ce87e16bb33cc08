# Builds one item archive: cmake -P make_item.cmake with
#   ITEM_ID, SRC_DIR (examdata/items/<id>), STAGE_DIR, ZIP, PWD_FILE (zippwd.dat),
#   SEVENZIP, ESPEAK, SOX.
# The item folder's files except tts.txt are copied; every "file|voice|text" line
# of tts.txt is spoken by espeak-ng (lines naming the same file are joined in
# order) and converted to 16 kHz mono 16-bit WAV. The archive is a ZIP with
# AES-256 under the item's password from zippwd.dat, the files at its top level.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${STAGE_DIR}")
file(MAKE_DIRECTORY "${STAGE_DIR}/.parts")

file(GLOB files RELATIVE "${SRC_DIR}" "${SRC_DIR}/*")
list(REMOVE_ITEM files tts.txt)
foreach(f IN LISTS files)
    file(COPY "${SRC_DIR}/${f}" DESTINATION "${STAGE_DIR}")
endforeach()

set(wavs "")
if(EXISTS "${SRC_DIR}/tts.txt")
    file(STRINGS "${SRC_DIR}/tts.txt" lines ENCODING UTF-8)
    set(n 0)
    foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*(#|$)")
            continue()
        endif()
        if(NOT line MATCHES "^([^|]+)\\|([^|]+)\\|(.+)$")
            message(FATAL_ERROR "${SRC_DIR}/tts.txt: bad line: ${line}")
        endif()
        set(wav "${CMAKE_MATCH_1}")
        set(voice "${CMAKE_MATCH_2}")
        set(text "${CMAKE_MATCH_3}")
        math(EXPR n "${n} + 1")
        set(part "${STAGE_DIR}/.parts/${n}.wav")
        execute_process(COMMAND "${ESPEAK}" -v "${voice}" -s 150 -w "${part}" "${text}"
                        RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "espeak-ng failed (${rc}) for ${wav}")
        endif()
        if(NOT wav IN_LIST wavs)
            list(APPEND wavs "${wav}")
        endif()
        list(APPEND "parts_${wav}" "${part}")
    endforeach()
endif()

foreach(wav IN LISTS wavs)
    # Joined parts get a short pause between speakers.
    set(inputs "")
    foreach(part IN LISTS "parts_${wav}")
        list(APPEND inputs "${part}" "${STAGE_DIR}/.parts/pause.wav")
    endforeach()
    list(POP_BACK inputs)
    if(NOT EXISTS "${STAGE_DIR}/.parts/pause.wav")
        execute_process(COMMAND "${SOX}" -n -r 22050 -c 1 -b 16 "${STAGE_DIR}/.parts/pause.wav" trim 0.0 0.5
                        RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "sox failed (${rc}) making a pause")
        endif()
    endif()
    execute_process(COMMAND "${SOX}" ${inputs} -r 16000 -c 1 -b 16 "${STAGE_DIR}/${wav}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "sox failed (${rc}) for ${wav}")
    endif()
endforeach()
file(REMOVE_RECURSE "${STAGE_DIR}/.parts")

file(READ "${PWD_FILE}" pwd_json)
string(JSON password ERROR_VARIABLE err GET "${pwd_json}" "${ITEM_ID}")
if(err OR password STREQUAL "")
    message(FATAL_ERROR "${PWD_FILE}: no password for item ${ITEM_ID}")
endif()

# 7-Zip reads the password from standard input (entry and confirmation), so it
# never stands on a command line.
get_filename_component(zip_dir "${ZIP}" DIRECTORY)
set(pw_input "${zip_dir}/.${ITEM_ID}.stdin")
file(WRITE "${pw_input}" "${password}\n${password}\n")
file(REMOVE "${ZIP}")
file(GLOB packed RELATIVE "${STAGE_DIR}" "${STAGE_DIR}/*")
execute_process(COMMAND "${SEVENZIP}" a -tzip -mem=AES256 -p "${ZIP}" ${packed}
                WORKING_DIRECTORY "${STAGE_DIR}"
                INPUT_FILE "${pw_input}"
                OUTPUT_VARIABLE out ERROR_VARIABLE out
                RESULT_VARIABLE rc)
file(REMOVE "${pw_input}")
if(NOT rc EQUAL 0)
    file(REMOVE "${ZIP}")
    message(FATAL_ERROR "7za failed (${rc}) packing ${ZIP}:\n${out}")
endif()
