# Helpers shared by every component: the freestanding compile flags and the two kinds of image.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/Strings.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Forms.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Fuzz.cmake)

# Flags for code that runs inside an image (components and library): no hosted headers, no exceptions.
set(EFI_COMPONENT_FLAGS
    -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
    -fno-strict-aliasing -fshort-wchar -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(EFI_FLAVOUR STREQUAL "aarch64")
  list(APPEND EFI_COMPONENT_FLAGS -mno-outline-atomics -fno-jump-tables)
else()
  list(APPEND EFI_COMPONENT_FLAGS -fPIC -fvisibility=hidden)
endif()

# Applies the component flags to a target's own sources.
function(efi_component_target target)
  target_compile_options(${target} PRIVATE ${EFI_COMPONENT_FLAGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_features(${target} PUBLIC cxx_std_20)
endfunction()

# A static library of component code (linked into each image that needs it, so each carries its own copy).
function(add_efi_library name)
  add_library(${name} STATIC ${ARGN})
  efi_component_target(${name})
endfunction()

# add_efi_image(NAME KIND SOURCES... [LIBRARIES libs...])
# KIND is APPLICATION or DRIVER. Host flavour: NAME.so loaded by the host firmware.
# aarch64 flavour: NAME.efi linked by lld-link with the matching UEFI subsystem.
function(add_efi_image name kind)
  cmake_parse_arguments(IMG "" "" "LIBRARIES" ${ARGN})
  set(sources ${IMG_UNPARSED_ARGUMENTS})
  if(EFI_FLAVOUR STREQUAL "aarch64")
    # clang's driver hands this to lld-link, and CMake carries the libraries' own dependencies along.
    if(kind STREQUAL "APPLICATION")
      set(subsystem efi_application)
    else()
      set(subsystem efi_boot_service_driver)
    endif()
    add_executable(${name} ${sources})
    efi_component_target(${name})
    target_link_libraries(${name} PRIVATE efi_runtime ${IMG_LIBRARIES})
    target_link_options(${name} PRIVATE -fuse-ld=lld -nostdlib -Wl,/subsystem:${subsystem}
                        -Wl,/entry:EfiEntry -Wl,/include:EfiEntry -Wl,/debug
                        -Wl,/pdbaltpath:${name}.pdb)
    set_target_properties(${name} PROPERTIES SUFFIX ".efi" RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/images)
  else()
    # The host loader reads the image's kind from this exported constant, as a PE loader reads the header.
    if(kind STREQUAL "APPLICATION")
      set(subsystem_id 10)
    else()
      set(subsystem_id 11)
    endif()
    set(subsystem_source ${CMAKE_CURRENT_BINARY_DIR}/${name}_subsystem.cpp)
    file(CONFIGURE OUTPUT ${subsystem_source} CONTENT
         "extern \"C\" __attribute__((visibility(\"default\"))) const unsigned short EfiImageSubsystem = ${subsystem_id};\n")
    add_library(${name} MODULE ${sources} ${subsystem_source})
    efi_component_target(${name})
    set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/images)
    # -Bsymbolic keeps an image's references to its own globals inside the image.
    target_link_libraries(${name} PRIVATE -Wl,--whole-archive efi_runtime -Wl,--no-whole-archive
                                          ${IMG_LIBRARIES} -Wl,-Bsymbolic)
  endif()
  set_property(GLOBAL APPEND PROPERTY EFI_IMAGES ${name})
endfunction()

# add_host_test(NAME SOURCES... [LIBRARIES libs...]): a GoogleTest program run by CTest, linked with the
# host firmware. Component code under test is linked as its static library.
function(add_host_test name)
  cmake_parse_arguments(T "" "" "LIBRARIES" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBRARIES} hostfw GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # One variable only: a list here would be split at its semicolon. Paths the tests need at compile time
  # come as definitions.
  target_compile_definitions(${name} PRIVATE EFI_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             EFI_BUILD_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "EFI_IMAGE_DIR=${CMAKE_BINARY_DIR}/images")
endfunction()
