# Command-line tests of kelvorra-stage: a real instance classifies and stages generated sounds,
# -o writes them with that gain, and bad input fails with a clear message instead of a crash.
# Included from tests/CMakeLists.txt.
if(NOT TARGET kelvorra-stage)
  return()
endif()

add_executable(stage_tool_helper stage_tool_helper.cpp)
target_link_libraries(stage_tool_helper PRIVATE kelvorra_stage_signals kelvorra_stage PkgConfig::SNDFILE)
target_compile_options(stage_tool_helper PRIVATE ${KELVORRA_WARNINGS})

set(STAGE_TOOL_DIR ${CMAKE_CURRENT_BINARY_DIR}/stage_tool_files)
file(MAKE_DIRECTORY ${STAGE_TOOL_DIR})

# The input files are generated at test time, once, before the tests that read them.
add_test(NAME stage_tool.fixtures COMMAND stage_tool_helper fixtures ${STAGE_TOOL_DIR})
set_tests_properties(stage_tool.fixtures PROPERTIES FIXTURES_SETUP stage_tool_files)

# tool_expect_test(TOOL PREFIX DIR name RC n [ARGS ...] [OUT_1 .. OUT_4 regex] [NOT_OUT regex]
#                  [ERR regex] [CLEAN dir] [GAIN_FILES a,b GAIN_DIR dir] [FILES] [SETUP fixture]
#                  [NEEDS fixture])
# Test PREFIX.name runs the tool target TOOL in DIR with stage_tool_expect.cmake's checks (every
# OUT_n must match). FILES: the test reads the generated input files. The tools run their
# instances in a registry of their own, so these tests may run in parallel.
function(tool_expect_test tool prefix dir name)
  set(one RC OUT_1 OUT_2 OUT_3 OUT_4 NOT_OUT ERR CLEAN GAIN_FILES GAIN_DIR SETUP NEEDS)
  cmake_parse_arguments(T "FILES" "${one}" "ARGS" ${ARGN})
  list(JOIN T_ARGS "," args)
  set(defs -DTOOL=$<TARGET_FILE:${tool}> -DARGS=${args} -DRC=${T_RC})
  foreach(v OUT_1 OUT_2 OUT_3 OUT_4 NOT_OUT ERR CLEAN GAIN_FILES GAIN_DIR)
    if(DEFINED T_${v})
      list(APPEND defs "-D${v}=${T_${v}}")
    endif()
  endforeach()
  if(DEFINED T_GAIN_FILES)
    list(APPEND defs -DHELPER=$<TARGET_FILE:stage_tool_helper>)
  endif()
  add_test(NAME ${prefix}.${name}
           COMMAND ${CMAKE_COMMAND} ${defs} -P ${CMAKE_CURRENT_SOURCE_DIR}/stage_tool_expect.cmake
           WORKING_DIRECTORY ${dir})
  set(required "")
  if(T_FILES)
    list(APPEND required stage_tool_files)
  endif()
  if(DEFINED T_NEEDS)
    list(APPEND required ${T_NEEDS})
  endif()
  set_tests_properties(${prefix}.${name} PROPERTIES TIMEOUT 60)
  if(required)
    set_tests_properties(${prefix}.${name} PROPERTIES FIXTURES_REQUIRED "${required}")
  endif()
  if(DEFINED T_SETUP)
    set_tests_properties(${prefix}.${name} PROPERTIES FIXTURES_SETUP ${T_SETUP})
  endif()
endfunction()

# stage_tool_test(name ...): kelvorra-stage in the directory of the generated input files.
function(stage_tool_test name)
  tool_expect_test(kelvorra-stage stage_tool ${STAGE_TOOL_DIR} ${name} FILES ${ARGN})
endfunction()

# Built-in demo: the drum pattern is heard as percussive and the pad as sustained, neither a
# close call ("Percussive" followed directly by the RMS column).
stage_tool_test(demo RC 0
  OUT_1 "demo: drum pattern +Percussive +-[0-9.]+ dB"
  OUT_2 "demo: sustained pad +Sustained +-[0-9.]+ dB"
  NOT_OUT "close call")

# The same sounds from files, at the lowest and highest supported rates and in between, WAV and
# FLAC, mono and stereo.
foreach(rate 44k 8k 384k)
  if(rate STREQUAL "44k")
    set(ext wav)
  else()
    set(ext flac)
  endif()
  stage_tool_test(files_${rate} RC 0 ARGS drums-${rate}.${ext} pad-${rate}.${ext}
    OUT_1 "drums-${rate}[.]${ext} +Percussive +-[0-9.]+ dB"
    OUT_2 "pad-${rate}[.]${ext} +Sustained +-[0-9.]+ dB"
    NOT_OUT "close call")
endforeach()

# The options reach the instance: a forced mode picks the other target while the class heard
# stays; a higher target on the pad (peak -8 dBFS) runs into a -6 dB ceiling: +2 dB, held back.
stage_tool_test(forced_mode RC 0 ARGS --mode percussive pad-44k.wav
  OUT_1 "pad-44k[.]wav +Sustained .* Percussive -25[.]0 dB [(]forced[)]")
stage_tool_test(target_and_ceiling RC 0 ARGS --sustained-target=-12 --ceiling -6 pad-44k.wav
  OUT_1 "Sustained -12[.]0 dB +[+]2[.]0 dB +held the gain back")

# -o: each written file is its input with the printed gain (staged gain plus trim), in the same
# format; the trim makes the check cover both parts of the gain.
stage_tool_test(output RC 0 ARGS -o staged --trim 2 drums-44k.wav pad-8k.flac
  OUT_1 "wrote staged/drums-44k[.]wav"
  OUT_2 "wrote staged/pad-8k[.]flac"
  CLEAN ${STAGE_TOOL_DIR}/staged
  GAIN_FILES drums-44k.wav,pad-8k.flac GAIN_DIR staged)
stage_tool_test(output_over_input RC 1 ARGS -o . pad-8k.flac
  ERR "would overwrite the input")

# Bad input: one clear line and a non-zero exit.
stage_tool_test(missing RC 1 ARGS no-such-file.wav ERR "no-such-file[.]wav: no such file")
stage_tool_test(text_file RC 1 ARGS not-audio.wav ERR "not-audio[.]wav: not an audio file")
stage_tool_test(three_channels RC 1 ARGS three-channels.wav ERR "has 3 channels; only mono and stereo")
stage_tool_test(too_quiet RC 1 ARGS quiet.wav
  ERR "quiet[.]wav: too short or too quiet to capture: heard 0[.]0 s of audible sound of the 4 s needed in 3 passes")
# A file with less sound than the capture length is played from its start again, as kelvorra-host
# does, and the run says so; one too short even then names the option that asks for less. The
# JSON row counts the loops.
stage_tool_test(short_file_looped RC 0 ARGS short.wav
  OUT_1 "short[.]wav +Percussive"
  OUT_2 "\nshort[.]wav: looped 2 times to fill the capture [(]it holds less audible sound than the capture length[)]")
stage_tool_test(short_file_looped_json RC 0 ARGS --json short.wav
  OUT_1 "\"ok\": true" OUT_2 "\"loops\": 2")
stage_tool_test(too_short_even_looped RC 1 ARGS --length 10 short.wav
  ERR "short[.]wav: too short or too quiet to capture: heard 4[.][0-9] s of audible sound of the 10 s needed in 3 passes .*--length sets the seconds a capture needs")
stage_tool_test(nothing_left_after_gating RC 1 ARGS burst-then-hum.wav
  ERR "burst-then-hum[.]wav: capture failed: .*too little sound")
# The real cause, not "too quiet" or "too short": float samples at +600 dBFS, whose power a
# capture cannot hold, and a WAV whose audio data stops before its header says.
stage_tool_test(out_of_range_input RC 1 ARGS loud-float.wav
  ERR "loud-float[.]wav: out of range: samples reach [+]600[.]0 dBFS")
# Samples that are not numbers (NaN) are left out by a capture: a file of nothing else says so,
# as text and in the JSON error.
stage_tool_test(not_numbers RC 1 ARGS nan-float.wav
  ERR "nan-float[.]wav: not numbers: it holds samples that are not numbers [(]NaN[)]")
stage_tool_test(not_numbers_json RC 1 ARGS --json nan-float.wav
  OUT_1 "\"error\": *\"not numbers: it holds samples that are not numbers [(]NaN[)]")
# A capture of --shared's instance that another instance's Cancel all ends says so, not that the
# sound was too quiet (the helper presses Cancel all over and over while the tool listens to ten
# minutes of near silence, which takes it about a tenth of a second).
tool_expect_test(stage_tool_helper stage_tool ${STAGE_TOOL_DIR} cancelled_from_another_instance FILES RC 1
  ARGS cancel-all $<TARGET_FILE:kelvorra-stage> --shared quiet-long.flac
  ERR "quiet-long[.]flac: cancelled from another instance [(]its Cancel all, or this row's Cancel in its editor[)]")
stage_tool_test(cut_short RC 1 ARGS cut-short.wav
  ERR "cut-short[.]wav: damaged: cut short in its audio data [(]its header declares 1536000 bytes of audio, the file holds 576000[)]")
stage_tool_test(rate_too_low RC 1 ARGS rate-4k.wav ERR "sample rate 4000 Hz is outside")
stage_tool_test(rate_too_high RC 1 ARGS rate-400k.wav ERR "sample rate 400000 Hz is outside")
# Every file is processed; one failure makes the exit non-zero.
stage_tool_test(mixed RC 1 ARGS no-such-file.wav pad-44k.wav
  OUT_1 "pad-44k[.]wav +Sustained" ERR "no-such-file[.]wav: no such file")

# Usage errors exit with 2.
stage_tool_test(unknown_option RC 2 ARGS --frobnicate ERR "unknown option '--frobnicate'")
stage_tool_test(not_a_number RC 2 ARGS --trim loud ERR "--trim needs a number in dB, not 'loud'")
stage_tool_test(out_of_range RC 2 ARGS --ceiling 3 ERR "--ceiling 3 dB is out of range: allowed -12 [.][.] 0 dB")
stage_tool_test(bad_mode RC 2 ARGS --mode loud ERR "--mode must be auto, percussive or sustained")
stage_tool_test(missing_value RC 2 ARGS --length ERR "--length needs a value")

# --json as a script reads it (python3 parses it strictly): see stage_tool_json.py.
find_program(KELVORRA_PYTHON3 python3)
if(KELVORRA_PYTHON3)
  add_test(NAME stage_tool.json
    COMMAND ${KELVORRA_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/stage_tool_json.py $<TARGET_FILE:kelvorra-stage>
            ${STAGE_TOOL_DIR} ${CMAKE_CURRENT_BINARY_DIR}/stage_tool_json)
  set_tests_properties(stage_tool.json PROPERTIES FIXTURES_REQUIRED stage_tool_files TIMEOUT 120)
else()
  message(WARNING "python3 not found: kelvorra-stage --json is not tested")
endif()
