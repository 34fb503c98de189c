# kelvorra-host's editor under a virtual X display: one kelvorra-host process shows its first
# instance's editor and the test drives it with synthetic X events; the instance the clicks must
# reach lives in the test's own process. Both meet in the registry the test process names for its
# modules (kelvorra-host joins it with --shared). The test holds the virtual display's resource
# lock: xvfb-run -a can pick one display number for two servers started at once. Also kelvorra-host's --editor options on the command
# line, with the checker of the tool tests.
# Included at the end of tests/CMakeLists.txt.
if(NOT TARGET kelvorra-host OR NOT TARGET kelvorra_clap OR NOT TARGET kelvorra_editor)
  return()
endif()

if(COMMAND host_tool_test)
  # No display: a one-line reason and the failure status, before any instance is made.
  host_tool_test(editor_without_display RC 1 ARGS run --clap $<TARGET_FILE:kelvorra_clap> --editor
    ERR "^kelvorra-host: --editor: no X display [(]DISPLAY is not set[)]\n$")
  set_tests_properties(host_tool.editor_without_display PROPERTIES ENVIRONMENT "DISPLAY=")
  host_tool_test(editor_seconds_not_a_number RC 2 ARGS run --editor-seconds soon
    ERR "--editor-seconds needs a number of seconds")
  host_tool_test(screenshot_without_file RC 2 ARGS run --screenshot= ERR "--screenshot needs a file name")
  host_tool_test(editor_only_for_run RC 2 ARGS info --editor ERR "unknown option '--editor' for info")
endif()

find_program(KELVORRA_XVFB_RUN xvfb-run)
if(NOT TARGET kelvorra_vst3 OR NOT KELVORRA_XVFB_RUN)
  return()
endif()
add_executable(kelvorra_gui_host_tests gui_host_editor.cpp)
target_include_directories(kelvorra_gui_host_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(kelvorra_gui_host_tests PRIVATE kelvorra_test_main kelvorra_host_clap kelvorra_stage kelvorra_stage_signals
  GTest::gtest X11::X11)
target_compile_options(kelvorra_gui_host_tests PRIVATE ${KELVORRA_WARNINGS})
target_compile_definitions(kelvorra_gui_host_tests PRIVATE
  KELVORRA_HOST_TOOL="$<TARGET_FILE:kelvorra-host>"
  KELVORRA_CLAP_MODULE="$<TARGET_FILE:kelvorra_clap>" KELVORRA_VST3_BUNDLE="${CMAKE_BINARY_DIR}/Kelvorra.vst3")
add_dependencies(kelvorra_gui_host_tests kelvorra-host kelvorra_clap kelvorra_vst3)
add_test(NAME gui.host.editor
  COMMAND "${KELVORRA_XVFB_RUN}" -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:kelvorra_gui_host_tests>)
set_tests_properties(gui.host.editor PROPERTIES RESOURCE_LOCK xvfb TIMEOUT 300)
kelvorra_gui_test_env(gui.host.editor NO_LEAK_CHECK)

# Our host's Linux-host modes (like Ardour, like qtractor) with the editor open in our host's
# window: the grip, gestures and project-modified notices reach the host on its main thread.
add_executable(kelvorra_gui_host_mode_tests gui_host_modes.cpp
  ${PROJECT_SOURCE_DIR}/tools/host/EditorWindow.cpp)
target_include_directories(kelvorra_gui_host_mode_tests PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(kelvorra_gui_host_mode_tests PRIVATE kelvorra_test_main kelvorra_host_clap kelvorra_host_vst3 kelvorra_stage
  GTest::gtest X11::X11)
target_compile_options(kelvorra_gui_host_mode_tests PRIVATE ${KELVORRA_WARNINGS})
target_compile_definitions(kelvorra_gui_host_mode_tests PRIVATE
  KELVORRA_CLAP_MODULE="$<TARGET_FILE:kelvorra_clap>" KELVORRA_VST3_BUNDLE="${CMAKE_BINARY_DIR}/Kelvorra.vst3")
add_dependencies(kelvorra_gui_host_mode_tests kelvorra_clap kelvorra_vst3)
add_test(NAME gui.host.modes
  COMMAND "${KELVORRA_XVFB_RUN}" -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:kelvorra_gui_host_mode_tests>)
set_tests_properties(gui.host.modes PROPERTIES RESOURCE_LOCK xvfb TIMEOUT 300)
kelvorra_gui_test_env(gui.host.modes NO_LEAK_CHECK)
