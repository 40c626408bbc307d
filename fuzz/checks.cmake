# The fuzz checks of the normal build (label "fuzz"): one step builds the
# fuzz programs in build-fuzz with clang, then each program replays its
# committed corpus and fuzzes for a few seconds. See fuzz/fuzz.sh.
add_test(NAME fuzz.build COMMAND bash ${CMAKE_SOURCE_DIR}/fuzz/fuzz.sh build)
set_tests_properties(fuzz.build PROPERTIES LABELS fuzz FIXTURES_SETUP zelk_fuzz_build TIMEOUT 1800 RESOURCE_LOCK zelk_fuzz_build_dir)
file(STRINGS ${CMAKE_SOURCE_DIR}/fuzz/targets.txt zelk_fuzz_targets REGEX "^fuzz_")
foreach(target ${zelk_fuzz_targets})
  add_test(NAME fuzz.${target} COMMAND bash ${CMAKE_SOURCE_DIR}/fuzz/fuzz.sh check ${target})
  set_tests_properties(fuzz.${target} PROPERTIES LABELS fuzz FIXTURES_REQUIRED zelk_fuzz_build TIMEOUT 300)
endforeach()
