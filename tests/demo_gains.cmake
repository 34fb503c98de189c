# The demo sounds staged through both modules by kelvorra-host give the same measurements and
# gains on every platform: each build compares its own with golden/demo-gains.txt, to 1e-6 dB.
# Included from tests/CMakeLists.txt (Linux) and windows_tests.cmake (run under Wine).
if(NOT TARGET kelvorra-host OR NOT TARGET kelvorra_clap OR NOT TARGET kelvorra_vst3)
  return()
endif()

add_executable(kelvorra_state_gain state_gain.cpp)
target_link_libraries(kelvorra_state_gain PRIVATE kelvorra_core)
target_compile_options(kelvorra_state_gain PRIVATE ${KELVORRA_WARNINGS})

set(DEMO_GAINS_DIR ${CMAKE_CURRENT_BINARY_DIR}/demo_gains)
add_test(NAME host.demo_gains
  COMMAND ${CMAKE_COMMAND} "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" -DHOST=$<TARGET_FILE:kelvorra-host>
    -DCHECK=$<TARGET_FILE:kelvorra_state_gain> -DVST3=${CMAKE_BINARY_DIR}/Kelvorra.vst3
    -DCLAP=$<TARGET_FILE:kelvorra_clap> -DDIR=${DEMO_GAINS_DIR}
    -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/golden/demo-gains.txt
    -P ${CMAKE_CURRENT_SOURCE_DIR}/demo_gains_check.cmake)
# The modules' instances join the registry segment "ra_kelvorra".
set_tests_properties(host.demo_gains PROPERTIES RESOURCE_LOCK ra_kelvorra TIMEOUT 120)
