# Runs kelvorra-stage once (cmake -P) and checks its exit status and what it printed.
#   TOOL      the tool
#   EMULATOR  what runs it, when it is built for another system (Wine for the Windows build)
#   ARGS      its arguments, separated by commas (empty: none)
#   RC        the expected exit status
#   OUT_1 .. OUT_4   regular expressions stdout must match
#   NOT_OUT   a regular expression stdout must not match
#   ERR       a regular expression stderr must match (and stderr must be empty when ERR is unset
#             and RC is 0)
#   CLEAN     a directory removed before the run (the -o directory)
#   HELPER, GAIN_FILES (comma-separated inputs), GAIN_DIR: for each input, the file the tool wrote
#             into GAIN_DIR must be the input with the gain the table printed for it (its Total
#             column when there is one, else its Staged gain column)

if(CLEAN)
  file(REMOVE_RECURSE "${CLEAN}")
endif()

string(REPLACE "," ";" args "${ARGS}")
execute_process(COMMAND ${EMULATOR} "${TOOL}" ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)

set(failures "")
if(NOT rc STREQUAL "${RC}")
  string(APPEND failures "exit status ${rc}, expected ${RC}\n")
endif()
foreach(i 1 2 3 4)
  if(DEFINED OUT_${i} AND NOT out MATCHES "${OUT_${i}}")
    string(APPEND failures "stdout does not match: ${OUT_${i}}\n")
  endif()
endforeach()
if(DEFINED NOT_OUT AND out MATCHES "${NOT_OUT}")
  string(APPEND failures "stdout matches what it must not: ${NOT_OUT}\n")
endif()
if(DEFINED ERR)
  if(NOT err MATCHES "${ERR}")
    string(APPEND failures "stderr does not match: ${ERR}\n")
  endif()
elseif(RC STREQUAL "0" AND NOT err STREQUAL "")
  string(APPEND failures "unexpected stderr\n")
endif()

if(GAIN_FILES AND failures STREQUAL "")
  # The column to read comes from the header line; cells are separated by two or more spaces.
  string(REPLACE "\n" ";" lines "${out}")
  set(column -1)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Source  ")
      string(REGEX REPLACE "  +" ";" head "${line}")
      list(FIND head "Total" column)
      if(column LESS 0)
        list(FIND head "Staged gain" column)
      endif()
    endif()
  endforeach()
  string(REPLACE "," ";" inputs "${GAIN_FILES}")
  foreach(input IN LISTS inputs)
    get_filename_component(name "${input}" NAME)
    set(gain "")
    foreach(line IN LISTS lines)
      string(FIND "${line}" "${name}  " at)
      if(at EQUAL 0 AND column GREATER 0)
        string(REGEX REPLACE "  +" ";" cells "${line}")
        list(GET cells ${column} gain)
        string(REGEX REPLACE " dB$" "" gain "${gain}")
      endif()
    endforeach()
    if(gain STREQUAL "")
      string(APPEND failures "no gain printed for ${name}\n")
      continue()
    endif()
    # The table prints the gain to 0.1 dB.
    execute_process(COMMAND "${HELPER}" gain "${input}" "${GAIN_DIR}/${name}" "${gain}" 0.07
                    RESULT_VARIABLE hrc OUTPUT_VARIABLE hout ERROR_VARIABLE herr)
    message(STATUS "${hout}${herr}")
    if(NOT hrc EQUAL 0)
      string(APPEND failures "${name}: the written file does not carry the printed gain ${gain} dB\n")
    endif()
  endforeach()
endif()

if(NOT failures STREQUAL "")
  message(FATAL_ERROR "kelvorra-stage ${ARGS}\n--- stdout:\n${out}--- stderr:\n${err}--- failures:\n${failures}")
endif()
