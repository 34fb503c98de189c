# The Windows build's own tests, run under Wine (CMAKE_CROSSCOMPILING_EMULATOR): two processes
# meeting in the registry, both modules through kelvorra-host's loaders (LoadLibrary,
# InitDll/ExitDll, clap_entry), the demo staged with the same gains as on Linux. Included from
# tests/CMakeLists.txt after the unit tests.

# Two processes: each lists the other, Capture all in one reaches the other (its own main).
add_executable(kelvorra_peer_tests test_peers_windows.cpp)
target_link_libraries(kelvorra_peer_tests PRIVATE kelvorra_core GTest::gtest)
target_compile_options(kelvorra_peer_tests PRIVATE ${KELVORRA_WARNINGS})
gtest_discover_tests(kelvorra_peer_tests DISCOVERY_TIMEOUT 120)

if(NOT TARGET kelvorra-host OR NOT TARGET kelvorra_clap OR NOT TARGET kelvorra_vst3)
  return()
endif()
add_dependencies(kelvorra-host kelvorra_clap kelvorra_vst3)

set(WIN_HOST_DIR ${CMAKE_CURRENT_BINARY_DIR}/host_tool_files)
file(MAKE_DIRECTORY ${WIN_HOST_DIR})
set(HOST_CLAP $<TARGET_FILE:kelvorra_clap>)
set(HOST_VST3 ${CMAKE_BINARY_DIR}/Kelvorra.vst3)

# win_host_test(name RC n ARGS ... [OUT_1 .. OUT_4 regex] [NOT_OUT regex] [ERR regex])
function(win_host_test name)
  cmake_parse_arguments(T "" "RC;OUT_1;OUT_2;OUT_3;OUT_4;NOT_OUT;ERR" "ARGS" ${ARGN})
  list(JOIN T_ARGS "," args)
  set(defs "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" -DTOOL=$<TARGET_FILE:kelvorra-host> -DARGS=${args}
    -DRC=${T_RC})
  foreach(v OUT_1 OUT_2 OUT_3 OUT_4 NOT_OUT ERR)
    if(DEFINED T_${v})
      list(APPEND defs "-D${v}=${T_${v}}")
    endif()
  endforeach()
  add_test(NAME host_tool.${name}
    COMMAND ${CMAKE_COMMAND} ${defs} -P ${CMAKE_CURRENT_SOURCE_DIR}/stage_tool_expect.cmake
    WORKING_DIRECTORY ${WIN_HOST_DIR})
  set_tests_properties(host_tool.${name} PROPERTIES RESOURCE_LOCK ra_kelvorra TIMEOUT 120)
endfunction()

# What a Windows host sees of each module; the VST3 class id in COM byte order.
win_host_test(info_vst3 RC 0 ARGS info --vst3 ${HOST_VST3}
  OUT_1 "\"Kelvorra\", category \"Audio Module Class\", sub-categories \"Fx[|]Tools\", flags 2, cardinality 0x7fffffff, id 0de7aef2de004e4f5261766f52616b6c"
  OUT_2 "input bus 0: \"Input\", 2 channel[(]s[)].*output bus 0: \"Output\", 2 channel[(]s[)]"
  OUT_3 "6 parameters:\n +id 0 [(]0x0[)] \"Trim\": -24 [.][.] 24 dB.*\n +id 4 [(]0x4[)] \"Capture length\": 1 [.][.] 10 s"
  OUT_4 "id 65536 [(]0x10000[)] \"Bypass\": 0 [.][.] 1")
win_host_test(info_clap RC 0 ARGS info --clap ${HOST_CLAP}
  OUT_1 "id com[.]ravoaudio[.]kelvorra\n +name \"Kelvorra\", vendor \"RavoAudio\", version \"${KELVORRA_VERSION_RE}\""
  OUT_2 "input port 0 \"Input\": 2 channels, stereo\n +output port 0 \"Output\": 2 channels, stereo"
  OUT_3 "5 parameters:\n +id 0 [(]0x0[)] \"Trim\": -24 [.][.] 24, default 0 \"0[.]0 dB\""
  OUT_4 "features: audio-effect utility stereo mono")

# Capture all through the registry with one module, then both in one process (64-bit samples too).
set(drum_row "demo: drum pattern +%s +Instance [0-9]+ +Percussive +-[0-9.]+ dB")
set(pad_row "demo: sustained pad +%s +Instance [0-9]+ +Sustained +-[0-9.]+ dB")
string(REPLACE "%s" "CLAP" pad_clap "${pad_row}")
string(REPLACE "%s" "VST3" drum_vst3 "${drum_row}")
string(REPLACE "%s" "VST3" pad_vst3 "${pad_row}")
win_host_test(run_vst3_double RC 0 ARGS run --double --vst3 ${HOST_VST3}
  OUT_1 "2 instances in one process [(]VST3[)]" OUT_2 "${drum_vst3}" OUT_3 "${pad_vst3}" NOT_OUT "close call")
win_host_test(run_both RC 0 ARGS run --vst3 ${HOST_VST3} --clap ${HOST_CLAP}
  OUT_1 "2 instances in one process [(]VST3 and CLAP[)]" OUT_2 "${drum_vst3}.*\n${pad_clap}" NOT_OUT "close call")

# No audio files on Windows: a clear refusal, not a crash.
win_host_test(no_files RC 1 ARGS run --clap ${HOST_CLAP} ${CMAKE_CURRENT_SOURCE_DIR}/golden/demo-gains.txt
  ERR "demo-gains[.]txt: reading audio files is not available")
win_host_test(missing_module RC 1 ARGS info --clap no-such.clap ERR "no CLAP module at no-such[.]clap")

# With no module named, the folders Windows hosts search, in Windows spelling: CLAP_PATH first, then
# the common files' folders the installer fills, then the user's own. This prefix has none
# installed, so the message names them.
string(REPLACE "/" "\\" _win_build_dir "Z:${CMAKE_BINARY_DIR}")
win_host_test(search_clap_path RC 0 ARGS info
  OUT_1 "^CLAP module Z:.*.Kelvorra[.]clap\r?\n" NOT_OUT "VST3 module")
set_tests_properties(host_tool.search_clap_path PROPERTIES ENVIRONMENT "CLAP_PATH=${_win_build_dir}")
win_host_test(search_nothing RC 1 ARGS info
  ERR "no Kelvorra module found where hosts look for one [(]VST3: C:.Program Files.Common Files.VST3[^;]*; CLAP: C:.Program Files.Common Files.CLAP")
set_tests_properties(host_tool.search_nothing PROPERTIES ENVIRONMENT "CLAP_PATH=")

include(${CMAKE_CURRENT_SOURCE_DIR}/demo_gains.cmake)

# Each module's editor in kelvorra-host's window under Wine: it opens, draws the demo run's panel
# (the screen's pixels against the Linux golden image, golden/host-demo.png, made by the Linux
# kelvorra-host), takes the keyboard for the rename field (golden/host-demo-renamed.png: the same
# steps on Linux) and closes cleanly. Needs the X display the Wine prefix runs on, xwininfo,
# xdotool and ImageMagick. One editor on the display at a time.
find_program(KELVORRA_XWININFO xwininfo)
find_program(KELVORRA_IMPORT import)
find_program(KELVORRA_XDOTOOL xdotool)
if(KELVORRA_XWININFO AND KELVORRA_IMPORT AND KELVORRA_XDOTOOL)
  foreach(format clap vst3)
    string(TOUPPER ${format} FORMAT)
    add_test(NAME gui.wine.editor_${format}
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/wine_editor_shot.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
              $<TARGET_FILE:kelvorra-host> --${format} ${HOST_${FORMAT}} ${CMAKE_CURRENT_SOURCE_DIR}/golden/host-demo.png
              ${CMAKE_CURRENT_SOURCE_DIR}/golden/host-demo-renamed.png ${CMAKE_CURRENT_BINARY_DIR}/wine_editor_${format})
    set_tests_properties(gui.wine.editor_${format} PROPERTIES RESOURCE_LOCK wine_display TIMEOUT 240)
  endforeach()
else()
  message(STATUS "Wine editor tests left out: they need xwininfo (x11-utils), xdotool and ImageMagick")
endif()

# The bundle's moduleinfo.json, written at build time by kelvorra-moduleinfo.exe under Wine from
# what the module's factory reports: the class id as the SDK writes it on every platform (the
# four words, not the GUID-ordered bytes the factory hands over on Windows), name and categories.
set(_kelvorra_moduleinfo ${CMAKE_BINARY_DIR}/Kelvorra.vst3/Contents/Resources/moduleinfo.json)
add_test(NAME module.moduleinfo_json
  COMMAND ${CMAKE_COMMAND} -DTOOL=${CMAKE_COMMAND} "-DARGS=-E,cat,${_kelvorra_moduleinfo}" -DRC=0
    "-DOUT_1=\"CID\": \"F2AEE70D00DE4F4E5261766F52616B6C\""
    "-DOUT_2=\"Category\": \"Audio Module Class\",\n +\"Name\": \"Kelvorra\""
    "-DOUT_3=\"Sub Categories\": [[]\"Fx\", \"Tools\"[]]"
    "-DOUT_4=\"Vendor\": \"RavoAudio\""
    -P ${CMAKE_CURRENT_SOURCE_DIR}/stage_tool_expect.cmake)
