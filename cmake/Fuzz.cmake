# libFuzzer targets (host flavour, clang only), each with a seed corpus and a short smoke run in CTest.
#
#   add_fuzz_target(NAME
#                   SOURCES harness.cpp...          the harness: defines LLVMFuzzerTestOneInput
#                   COVER lib...                    libraries whose own sources are compiled again with
#                                                   coverage, so the fuzzer sees their branches
#                   [LIBRARIES lib...]              further libraries to link (hostfw is always linked)
#                   [CORPUS dir...]                 seed folders in the source tree (read only)
#                   [RUNS n] [MAX_LEN n] [TIMEOUT s])
#
# The smoke test NAME_smoke runs RUNS inputs (default 20000) from a fixed seed; new inputs go to the build
# tree's corpus, so the source tree only changes when someone copies good seeds there on purpose. Seeds
# should come from the tests' own fixtures: the smallest inputs that reach each road of the parser.
# tools/fuzz/run_all runs every target declared here for a given time and writes tools/fuzz/results.md.
#
# Without clang (or in the aarch64 flavour) the function does nothing.
include_guard(GLOBAL)

set(EFI_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)

# The fuzz-coverage copy of an existing library: same sources, flags, includes and definitions.
function(_efi_fuzz_cover_copy lib out)
  set(copy ${lib}_fuzzcover)
  if(NOT TARGET ${copy})
    get_target_property(sources ${lib} SOURCES)
    get_target_property(dir ${lib} SOURCE_DIR)
    set(files "")
    foreach(s IN LISTS sources)
      if(NOT IS_ABSOLUTE ${s})
        set(s ${dir}/${s})
      endif()
      # Generated sources stay in the original library, which is linked after the copy.
      if(EXISTS ${s} AND s MATCHES "\\.(c|cpp)$")
        list(APPEND files ${s})
      endif()
    endforeach()
    add_library(${copy} STATIC EXCLUDE_FROM_ALL ${files})
    target_compile_options(${copy} PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_OPTIONS>
                                           ${EFI_FUZZ_FLAGS})
    target_include_directories(${copy} PRIVATE ${PROJECT_SOURCE_DIR} $<TARGET_PROPERTY:${lib},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${copy} PRIVATE $<TARGET_PROPERTY:${lib},COMPILE_DEFINITIONS>)
    target_compile_features(${copy} PRIVATE cxx_std_20)
    target_link_libraries(${copy} PUBLIC ${lib})
  endif()
  set(${out} ${copy} PARENT_SCOPE)
endfunction()

function(add_fuzz_target name)
  if(NOT EFI_FLAVOUR STREQUAL "host" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  cmake_parse_arguments(F "" "RUNS;MAX_LEN;TIMEOUT" "SOURCES;COVER;LIBRARIES;CORPUS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 300)
  endif()
  set(covered "")
  foreach(lib IN LISTS F_COVER)
    _efi_fuzz_cover_copy(${lib} copy)
    list(APPEND covered ${copy})
  endforeach()
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE EFI_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${covered} ${F_LIBRARIES} ${F_COVER} hostfw)
  set(seeds "")
  foreach(c IN LISTS F_CORPUS)
    if(NOT IS_ABSOLUTE ${c})
      set(c ${CMAKE_CURRENT_SOURCE_DIR}/${c})
    endif()
    list(APPEND seeds ${c})
  endforeach()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}_smoke COMMAND ${name} -runs=${F_RUNS} -seed=1 -max_len=${F_MAX_LEN}
                                      -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${work} ${seeds})
  set_tests_properties(${name}_smoke PROPERTIES TIMEOUT ${F_TIMEOUT} LABELS fuzz)
  # One line per target for tools/fuzz/run_all: name, program, max_len, work corpus, seed folders.
  string(JOIN "," seedlist ${seeds})
  set_property(GLOBAL APPEND PROPERTY EFI_FUZZ_TARGETS
                                      "${name}|$<TARGET_FILE:${name}>|${F_MAX_LEN}|${work}|${seedlist}")
endfunction()

# Writes the list of fuzz targets into the build tree; called once at the end of the top CMakeLists.
function(write_fuzz_target_list)
  get_property(targets GLOBAL PROPERTY EFI_FUZZ_TARGETS)
  string(JOIN "\n" text ${targets})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${text}\n")
endfunction()
