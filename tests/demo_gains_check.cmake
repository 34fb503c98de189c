# cmake -P: stages the demo sounds with kelvorra-host (VST3 and CLAP in one process), saves both
# states and checks what they staged against EXPECTED (see demo_gains.cmake).
file(REMOVE_RECURSE "${DIR}")
execute_process(COMMAND ${EMULATOR} "${HOST}" run --vst3 "${VST3}" --clap "${CLAP}" --save-state "${DIR}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "kelvorra-host run failed (${rc}):\n${out}\n${err}")
endif()
execute_process(COMMAND ${EMULATOR} "${CHECK}" --expect "${EXPECTED}" "${DIR}/1-demo-drum-pattern.kstate"
  "${DIR}/2-demo-sustained-pad.kstate" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(NOT rc STREQUAL "0")
  message(FATAL_ERROR "staged other gains than expected:\n${err}")
endif()
