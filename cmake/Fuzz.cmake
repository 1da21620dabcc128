# libFuzzer targets (host flavour, clang only), each with a seed corpus and a short smoke run in CTest.
#
#   add_fuzz_target(NAME
#                   SOURCES harness.cpp...          the harness: defines LLVMFuzzerTestOneInput
#                   COVER lib...                    libraries whose own sources are compiled again with
#                                                   coverage, so the fuzzer sees their branches
#                   [LIBRARIES lib...]              further libraries to link (hostfw is always linked)
#                   [DEFINES name...]               compile definitions of the harness
#                   [CORPUS dir...]                 seed folders in the source tree (read only)
#                   [RUNS n] [MAX_LEN n] [TIMEOUT s]
#                   [FLAGS flag...])                further libFuzzer flags for the smoke run and run_all
#                                                   (-entropic=0 for a target whose every input boots a
#                                                   platform: the feature bookkeeping costs more than the run)
#
# The smoke test NAME_smoke runs RUNS inputs (default 20000) from a fixed seed; new inputs go to the build
# tree's corpus, so the source tree only changes when someone copies good seeds there on purpose. Seeds
# should come from the tests' own fixtures: the smallest inputs that reach each road of the parser.
# tools/fuzz/run_all runs every target declared here for a given time and writes tools/fuzz/results.md.
#
# Without clang (or in the aarch64 flavour) the function does nothing.
include_guard(GLOBAL)

# The code under test and the harness are optimised a little whatever the build type: at -O0 the sanitizers
# and the coverage hooks on every comparison make a hot loop many times slower, and the runs a target can
# make in an hour are what finds faults. The checks themselves are the same at -O1.
set(EFI_FUZZ_OPTIMIZE -O1 -fno-omit-frame-pointer)
set(EFI_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined ${EFI_FUZZ_OPTIMIZE})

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
  cmake_parse_arguments(F "" "RUNS;MAX_LEN;TIMEOUT" "SOURCES;COVER;LIBRARIES;CORPUS;DEFINES;FLAGS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 300)
  endif()
  set(sources "")
  foreach(s IN LISTS F_SOURCES)
    if(NOT IS_ABSOLUTE ${s})
      set(s ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    endif()
    list(APPEND sources ${s})
  endforeach()
  set(seeds "")
  foreach(c IN LISTS F_CORPUS)
    if(NOT IS_ABSOLUTE ${c})
      set(c ${CMAKE_CURRENT_SOURCE_DIR}/${c})
    endif()
    list(APPEND seeds ${c})
  endforeach()
  # The libraries to cover may be declared in directories that come later: the target is made once every
  # directory has been read.
  string(JOIN "," sources_text ${sources})
  string(JOIN "," seeds_text ${seeds})
  string(JOIN "," cover_text ${F_COVER})
  string(JOIN "," libraries_text ${F_LIBRARIES})
  string(JOIN "," defines_text ${F_DEFINES})
  string(JOIN "," flags_text ${F_FLAGS})
  # A deferred call reads its arguments when it runs: they are written into it as literal text now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _efi_add_fuzz_target_now \
    [[${name}]] [[${sources_text}]] [[${cover_text}]] [[${libraries_text}]] [[${seeds_text}]] [[${F_RUNS}]] \
    [[${F_MAX_LEN}]] [[${F_TIMEOUT}]] [[${CMAKE_CURRENT_BINARY_DIR}]] [[${defines_text}]] [[${flags_text}]])")
endfunction()

function(_efi_add_fuzz_target_now name sources_text cover_text libraries_text seeds_text runs max_len timeout bindir
         defines_text flags_text)
  string(REPLACE "," ";" sources "${sources_text}")
  string(REPLACE "," ";" cover "${cover_text}")
  string(REPLACE "," ";" libraries "${libraries_text}")
  string(REPLACE "," ";" seeds "${seeds_text}")
  string(REPLACE "," ";" defines "${defines_text}")
  string(REPLACE "," ";" flags "${flags_text}")
  set(covered "")
  foreach(lib IN LISTS cover)
    _efi_fuzz_cover_copy(${lib} copy)
    list(APPEND covered ${copy})
  endforeach()
  add_executable(${name} ${sources})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${bindir})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE EFI_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ${defines})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                                         ${EFI_FUZZ_OPTIMIZE})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${covered} ${libraries} ${cover} hostfw)
  set(work ${bindir}/${name}-corpus)
  file(MAKE_DIRECTORY ${work})
  add_test(NAME ${name}_smoke COMMAND ${name} -runs=${runs} -seed=1 -max_len=${max_len} ${flags}
                                      -artifact_prefix=${bindir}/${name}- ${work} ${seeds})
  set_tests_properties(${name}_smoke PROPERTIES TIMEOUT ${timeout} LABELS fuzz)
  # One line per target for tools/fuzz/run_all: name, program, max_len, work corpus, seed folders, flags.
  set_property(GLOBAL APPEND PROPERTY EFI_FUZZ_TARGETS
                              "${name}|$<TARGET_FILE:${name}>|${max_len}|${work}|${seeds_text}|${flags_text}")
endfunction()

# Writes the list of fuzz targets into the build tree; called once at the end of the top CMakeLists, it runs
# after the targets have been made.
function(write_fuzz_target_list)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _efi_write_fuzz_target_list_now)
endfunction()

function(_efi_write_fuzz_target_list_now)
  get_property(targets GLOBAL PROPERTY EFI_FUZZ_TARGETS)
  string(JOIN "\n" text ${targets})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${text}\n")
endfunction()
