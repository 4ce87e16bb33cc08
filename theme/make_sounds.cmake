# Makes the theme sounds: cmake -DOUT=<theme/sound> -DESPEAK=... -DSOX=... -P make_sounds.cmake
# Speech by espeak-ng, tones by sox; all 16 kHz mono 16-bit WAV.
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY "${OUT}/.parts")

function(speak name voice text)
    execute_process(COMMAND "${ESPEAK}" -v "${voice}" -s 145 -w "${OUT}/.parts/${name}" "${text}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "espeak-ng failed (${rc}) for ${name}")
    endif()
    execute_process(COMMAND "${SOX}" "${OUT}/.parts/${name}" -r 16000 -c 1 -b 16 "${OUT}/${name}"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "sox failed (${rc}) for ${name}")
    endif()
endfunction()

function(sox_run)
    execute_process(COMMAND "${SOX}" ${ARGN} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "sox failed (${rc}): ${ARGN}")
    endif()
endfunction()

speak(RecordGuide.wav en-us "After the beep, please read aloud: I am ready for the English test.")
speak(Original.wav en-us "I am ready for the English test.")
speak(GoodByePrompt.wav en-us "The test is over. Thank you, and goodbye.")
sox_run(-n -r 16000 -c 1 -b 16 "${OUT}/AnswerPrompt.wav" synth 0.35 sine 880 fade 0.02 0.35 0.05 vol 0.5)

# A short tune for the playback check: a rising and falling phrase, twice.
set(notes C4 E4 G4 C5 G4 E4 C4 D4 F4 A4 D5 A4 F4 D4 E4 G4 B4 E5 B4 G4 C5)
set(parts "")
set(n 0)
foreach(note IN LISTS notes)
    math(EXPR n "${n} + 1")
    set(part "${OUT}/.parts/note${n}.wav")
    sox_run(-n -r 16000 -c 1 -b 16 "${part}" synth 0.38 pluck ${note} fade 0 0.38 0.12 vol 0.6)
    list(APPEND parts "${part}")
endforeach()
sox_run(${parts} ${parts} "${OUT}/PlayMusic.wav")
file(REMOVE_RECURSE "${OUT}/.parts")
