# Command-line tests of tools/kelvorra-host on the modules this tree built: what a host sees when
# it scans each module, Capture all staging the demo sounds through the real segment with one
# module and with both in one process, -o writing the gained files, a saved state loaded back
# into a new instance (also across the two formats), and clear errors for bad input.
# Included from tests/CMakeLists.txt, after stage_tool_tests.cmake (its input files and its
# checker are reused).
#
# kelvorra-host runs its instances in a registry of its own, so Capture all reaches only them and
# these tests may run in parallel.
if(NOT TARGET kelvorra-host OR NOT TARGET kelvorra_clap)
  return()
endif()

set(HOST_TOOL_DIR ${CMAKE_CURRENT_BINARY_DIR}/host_tool_files)
file(MAKE_DIRECTORY ${HOST_TOOL_DIR})
set(HOST_CLAP $<TARGET_FILE:kelvorra_clap>)
set(HOST_VST3 ${CMAKE_BINARY_DIR}/Kelvorra.vst3)
set(HOST_HAVE_VST3 OFF)
if(TARGET kelvorra_vst3 AND TARGET kelvorra_host_vst3)
  set(HOST_HAVE_VST3 ON)
endif()
add_dependencies(kelvorra-host kelvorra_clap)
if(HOST_HAVE_VST3)
  add_dependencies(kelvorra-host kelvorra_vst3)
endif()

# host_tool_test(name ...): kelvorra-host in its own directory; the arguments are
# tool_expect_test's (FILES: the test reads kelvorra-stage's generated input files).
function(host_tool_test name)
  tool_expect_test(kelvorra-host host_tool ${HOST_TOOL_DIR} ${name} ${ARGN})
endfunction()

# A demo row: the source, then the module, the registry's name for it, and what it heard (not a
# close call: the RMS column follows directly).
set(drum_row "demo: drum pattern +%s +Instance [0-9]+ +Percussive +-[0-9.]+ dB")
set(pad_row "demo: sustained pad +%s +Instance [0-9]+ +Sustained +-[0-9.]+ dB")
string(REPLACE "%s" "CLAP" drum_clap "${drum_row}")
string(REPLACE "%s" "CLAP" pad_clap "${pad_row}")
string(REPLACE "%s" "VST3" drum_vst3 "${drum_row}")
string(REPLACE "%s" "VST3" pad_vst3 "${pad_row}")

# ---- info: what a host sees ----------------------------------------------------------------
host_tool_test(info_clap RC 0 ARGS info --clap ${HOST_CLAP}
  OUT_1 "id com[.]ravoaudio[.]kelvorra\n +name \"Kelvorra\", vendor \"RavoAudio\", version \"${KELVORRA_VERSION_RE}\""
  OUT_2 "input port 0 \"Input\": 2 channels, stereo\n +output port 0 \"Output\": 2 channels, stereo"
  OUT_3 "5 parameters:\n +id 0 [(]0x0[)] \"Trim\": -24 [.][.] 24, default 0 \"0[.]0 dB\"\n +id 1 [(]0x1[)] \"Sustained target\": -30 [.][.] -6, default -18 \"-18[.]0 dB\"\n +id 2 [(]0x2[)] \"Percussive target\": -40 [.][.] -10, default -25 \"-25[.]0 dB\"\n +id 3 [(]0x3[)] \"Peak ceiling\": -12 [.][.] 0, default -1 \"-1[.]0 dB\"\n +id 4 [(]0x4[)] \"Capture length\": 1 [.][.] 10, default 4 \"4[.]0 s\""
  OUT_4 "features: audio-effect utility stereo mono")
if(HOST_HAVE_VST3)
  host_tool_test(info_vst3 RC 0 ARGS info --vst3 ${HOST_VST3}
    OUT_1 "\"Kelvorra\", category \"Audio Module Class\", sub-categories \"Fx[|]Tools\""
    OUT_2 "input bus 0: \"Input\", 2 channel[(]s[)].*output bus 0: \"Output\", 2 channel[(]s[)]"
    OUT_3 "6 parameters:\n +id 0 [(]0x0[)] \"Trim\": -24 [.][.] 24 dB.*\n +id 4 [(]0x4[)] \"Capture length\": 1 [.][.] 10 s"
    OUT_4 "id 65536 [(]0x10000[)] \"Bypass\": 0 [.][.] 1")
  # With no module named, every installed module is scanned, VST3 first: here a home whose ~/.vst3
  # holds this tree's bundle, and CLAP_PATH naming the folder of this tree's CLAP module.
  file(MAKE_DIRECTORY ${HOST_TOOL_DIR}/home/.vst3)
  file(CREATE_LINK ${HOST_VST3} ${HOST_TOOL_DIR}/home/.vst3/Kelvorra.vst3 SYMBOLIC)
  host_tool_test(info_defaults RC 0 ARGS info
    OUT_1 "^VST3 module [^\n]*/home/[.]vst3/Kelvorra[.]vst3\n.*\nCLAP module ${CMAKE_BINARY_DIR}/Kelvorra[.]clap\n")
  set_tests_properties(host_tool.info_defaults PROPERTIES
    ENVIRONMENT "HOME=${HOST_TOOL_DIR}/home;CLAP_PATH=${CMAKE_BINARY_DIR}")
  # The folders searched and their order, for a table of homes and CLAP_PATH values; the tool never
  # falls back on this tree's modules.
  add_test(NAME host_tool.search_order
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/host_search_order.sh $<TARGET_FILE:kelvorra-host> ${HOST_VST3} ${HOST_CLAP}
      ${HOST_TOOL_DIR}/search_order)
endif()

# ---- run: Capture all through the segment, the demo staged -------------------------------------
host_tool_test(run_clap RC 0 ARGS run --clap ${HOST_CLAP}
  OUT_1 "2 instances in one process [(]CLAP[)]" OUT_2 "${drum_clap}" OUT_3 "${pad_clap}" NOT_OUT "close call")
# The same run where the host behaves as qtractor does (request_callback does nothing).
host_tool_test(run_clap_like_qtractor RC 0 ARGS run --like qtractor --clap ${HOST_CLAP}
  OUT_1 "2 instances in one process [(]CLAP[)]" OUT_2 "${drum_clap}" OUT_3 "${pad_clap}")
if(HOST_HAVE_VST3)
  host_tool_test(run_vst3_double RC 0 ARGS run --double --vst3 ${HOST_VST3}
    OUT_1 "2 instances in one process [(]VST3[)]" OUT_2 "${drum_vst3}" OUT_3 "${pad_vst3}" NOT_OUT "close call")
  # Where the host behaves as Ardour does: no run loop without an editor, so every instance's tick
  # runs on its own thread.
  host_tool_test(run_vst3_like_ardour RC 0 ARGS run --like ardour --vst3 ${HOST_VST3}
    OUT_1 "2 instances in one process [(]VST3[)]" OUT_2 "${drum_vst3}" OUT_3 "${pad_vst3}")
  # Both modules in one process: the VST3 instance and the CLAP instance meet in the segment, each
  # listed under its own registry name; both save their state (VST3 appends its bypass word).
  host_tool_test(run_both RC 0 ARGS run --vst3 ${HOST_VST3} --clap ${HOST_CLAP} --save-state states
    CLEAN ${HOST_TOOL_DIR}/states SETUP host_tool_states
    OUT_1 "2 instances in one process [(]VST3 and CLAP[)]"
    OUT_2 "${drum_vst3}.*\n${pad_clap}"
    OUT_3 "saved states/1-demo-drum-pattern[.]kstate [(]VST3, 172 bytes[)]\nsaved states/2-demo-sustained-pad[.]kstate [(]CLAP, 168 bytes[)]"
    NOT_OUT "close call")
  set(drum_state_module --clap ${HOST_CLAP})
  set(pad_state_module --vst3 ${HOST_VST3})
else()
  host_tool_test(run_both RC 0 ARGS run --double --clap ${HOST_CLAP} --save-state states
    CLEAN ${HOST_TOOL_DIR}/states SETUP host_tool_states
    OUT_2 "${drum_clap}.*\n${pad_clap}"
    OUT_3 "saved states/1-demo-drum-pattern[.]kstate [(]CLAP, 168 bytes[)]\nsaved states/2-demo-sustained-pad[.]kstate [(]CLAP, 168 bytes[)]")
  set(drum_state_module --clap ${HOST_CLAP})
  set(pad_state_module --clap ${HOST_CLAP})
endif()

# ---- load: a saved state in a new instance (with both modules, in the other format) ----------
host_tool_test(load_drums RC 0 NEEDS host_tool_states ARGS load states/1-demo-drum-pattern.kstate ${drum_state_module}
  OUT_1 "Measurement: +Percussive, RMS -[0-9.]+ dB, peak -[0-9.]+ dB; stages -[0-9.]+ dB toward Percussive -25[.]0 dB"
  OUT_2 "Revert: +available, back to no measurement"
  OUT_3 "Mode: +Auto\n.*Locked: +no\n +Editor size: +720 x 440"
  OUT_4 "Saved again: [0-9]+ bytes; the Kelvorra block is identical")
host_tool_test(load_pad RC 0 NEEDS host_tool_states ARGS load states/2-demo-sustained-pad.kstate ${pad_state_module}
  OUT_1 "Measurement: +Sustained, RMS -[0-9.]+ dB, peak -[0-9.]+ dB; stages [+][0-9.]+ dB toward Sustained -18[.]0 dB"
  OUT_2 "Capture length: +4[.]00 s"
  OUT_4 "Saved again: [0-9]+ bytes; the Kelvorra block is identical")

# A state cut after three parameter values, and one whose name is a terminal escape sequence: both load
# (the plug-in's own reader), the cut one keeps what it lacked at its defaults, and no byte of
# the hostile name reaches the output.
add_test(NAME host_tool.make_odd_states WORKING_DIRECTORY ${HOST_TOOL_DIR}
  COMMAND sh -c "head -c 32 states/2-demo-sustained-pad.kstate > cut.kstate && cp states/2-demo-sustained-pad.kstate escape.kstate && printf '\\033]0;owned\\007\\033[2J' | dd of=escape.kstate bs=1 seek=124 conv=notrunc 2>/dev/null")
set_tests_properties(host_tool.make_odd_states PROPERTIES FIXTURES_REQUIRED host_tool_states
  FIXTURES_SETUP host_tool_odd_states)
host_tool_test(load_cut RC 0 NEEDS host_tool_odd_states ARGS load cut.kstate ${pad_state_module}
  OUT_1 "Capture length: +4[.]00 s"
  OUT_2 "Measurement: +none"
  OUT_3 "Name: +none [(]the host's track name[)]"
  OUT_4 "the Kelvorra block differs from the file, which was cut short")
host_tool_test(load_escape RC 0 NEEDS host_tool_odd_states ARGS load escape.kstate ${pad_state_module}
  OUT_1 "Name: +none [(]the saved name was not text and was dropped[)]"
  OUT_2 "Measurement: +Sustained"
  OUT_3 "which held a name that is not text"
  NOT_OUT "owned")

# A state whose Trim is +6 dB, loaded by a host that keeps its own copy of the values and marks
# its project modified when a values rescan finds one it did not hold (qtractor): the load leaves
# the project unmodified, and the Trim is taken.
add_test(NAME host_tool.make_trim_state WORKING_DIRECTORY ${HOST_TOOL_DIR}
  COMMAND sh -c "cp states/2-demo-sustained-pad.kstate trim6.kstate && printf '\\000\\000\\000\\000\\000\\000\\030\\100' | dd of=trim6.kstate bs=1 seek=8 conv=notrunc 2>/dev/null")
set_tests_properties(host_tool.make_trim_state PROPERTIES FIXTURES_REQUIRED host_tool_states
  FIXTURES_SETUP host_tool_trim_state)
host_tool_test(load_like_qtractor RC 0 NEEDS host_tool_trim_state ARGS load trim6.kstate --clap ${HOST_CLAP} --like qtractor
  OUT_1 "Trim: +6[.]00 dB"
  OUT_2 "Host's project: +left unmodified by the load")

# ---- files, -o: each file written with the gain its instance staged ---------------------------
if(TARGET stage_tool_helper)
  set(inputs ${STAGE_TOOL_DIR})
  if(HOST_HAVE_VST3)
    set(modules --vst3 ${HOST_VST3} --clap ${HOST_CLAP})
  else()
    set(modules --clap ${HOST_CLAP})
  endif()
  # Stereo WAV at 44.1 kHz and mono FLAC at 8 kHz, 64-bit and 32-bit processing.
  foreach(precision 32 64)
    if(precision EQUAL 64)
      set(flag --double)
    else()
      set(flag "")
    endif()
    host_tool_test(output_${precision} RC 0 FILES
      ARGS run ${flag} ${modules} -o staged-${precision} ${inputs}/drums-44k.wav ${inputs}/pad-8k.flac
      CLEAN ${HOST_TOOL_DIR}/staged-${precision}
      OUT_1 "drums-44k[.]wav +[A-Z0-9]+ +Instance [0-9]+ +Percussive +-"
      OUT_2 "pad-8k[.]flac +[A-Z0-9]+ +Instance [0-9]+ +Sustained +-"
      OUT_3 "wrote staged-${precision}/drums-44k[.]wav\nwrote staged-${precision}/pad-8k[.]flac"
      NOT_OUT "looped"
      GAIN_FILES ${inputs}/drums-44k.wav,${inputs}/pad-8k.flac GAIN_DIR staged-${precision})
  endforeach()

  # A big session: 100 files, 100 instances in one process, alternating between the modules; each
  # must be listed in the registry (beyond one segment's 64 slots) and stage.
  set(hundred "")
  foreach(i RANGE 1 50)
    list(APPEND hundred ${inputs}/drums-44k.wav ${inputs}/pad-44k.wav)
  endforeach()
  host_tool_test(hundred_files RC 0 FILES ARGS run ${modules} ${hundred}
    OUT_1 "^100 instances in one process"
    OUT_2 "drums-44k[.]wav +[A-Z0-9]+ +Instance [0-9]+ +Percussive"
    OUT_3 "\npad-44k[.]wav +[A-Z0-9]+ +Instance 100 +Sustained"
    NOT_OUT "looped|did not|not staged")

  # Bad input: one clear line each and a non-zero exit; the good file next to a bad one is still
  # staged.
  host_tool_test(three_channels RC 1 FILES ARGS run --clap ${HOST_CLAP} ${inputs}/three-channels.wav
    ERR "three-channels[.]wav: has 3 channels; only mono and stereo")
  host_tool_test(not_audio RC 1 FILES ARGS run --clap ${HOST_CLAP} ${inputs}/not-audio.wav
    ERR "not-audio[.]wav: not an audio file")
  host_tool_test(quiet_and_good RC 1 FILES ARGS run --clap ${HOST_CLAP} ${inputs}/quiet.wav ${inputs}/pad-44k.wav
    ERR "quiet[.]wav: too short or too quiet to capture"
    OUT_1 "pad-44k[.]wav +CLAP +Instance [0-9]+ +Sustained")
  # A file with less sound than the capture length is looped, and the run says so; the real
  # cause for a file out of range or cut short.
  host_tool_test(loops_short_file RC 0 FILES ARGS run --clap ${HOST_CLAP} ${inputs}/pad-3s.wav
    OUT_1 "pad-3s[.]wav +CLAP +Instance [0-9]+ +Sustained"
    OUT_2 "\npad-3s[.]wav: looped 1 time to fill the capture")
  host_tool_test(out_of_range_input RC 1 FILES ARGS run --clap ${HOST_CLAP} ${inputs}/loud-float.wav
    ERR "loud-float[.]wav: out of range: samples reach [+][0-9.]+ dBFS")
  host_tool_test(cut_short RC 1 FILES ARGS run --clap ${HOST_CLAP} ${inputs}/cut-short.wav
    ERR "cut-short[.]wav: damaged: cut short")
  host_tool_test(output_over_input RC 1 FILES ARGS run --clap ${HOST_CLAP} -o ${inputs} ${inputs}/pad-8k.flac
    ERR "would overwrite the input")
endif()

host_tool_test(missing_file RC 1 ARGS run --clap ${HOST_CLAP} no-such-file.wav ERR "no-such-file[.]wav: no such file")
host_tool_test(missing_module RC 1 ARGS info --clap no-such.clap ERR "no CLAP module at no-such[.]clap")
host_tool_test(not_a_module RC 1 ARGS info --clap ${CMAKE_CURRENT_SOURCE_DIR}/host_tool_tests.cmake
  ERR "cannot load [^\n]*host_tool_tests[.]cmake")
host_tool_test(not_a_state RC 1 ARGS load ${CMAKE_CURRENT_SOURCE_DIR}/host_tool_tests.cmake --clap ${HOST_CLAP}
  ERR "host_tool_tests[.]cmake: not a saved Kelvorra state")
host_tool_test(unknown_command RC 2 ARGS frob ERR "unknown command 'frob'")
host_tool_test(like_unknown_host RC 2 ARGS info --like cubase ERR "--like takes ardour or qtractor")
host_tool_test(load_two_modules RC 2 ARGS load x.kstate --clap a --vst3 b ERR "load takes one module")
