# add_string_package(<target> <file> <Name>): compiles a string file with tools/strgen.py at build time into
# <Name>Strings.h (EFI_STRING_ID constants) and <Name>Strings.cpp (the package array <Name>Strings), and adds
# both to a component target. <target> may be an image (add_efi_image) or a library (add_efi_library).
include_guard(GLOBAL)
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
set(EFI_STRGEN ${CMAKE_CURRENT_LIST_DIR}/../tools/strgen.py)

function(add_string_package target file name)
  # In the aarch64 flavour an image is a link step over an object library; the sources go to the latter.
  set(owner ${target})
  if(TARGET ${target}_objects)
    set(owner ${target}_objects)
  endif()
  cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE input)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/strings/${name})
  set(header ${dir}/${name}Strings.h)
  set(source ${dir}/${name}Strings.cpp)
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${Python3_EXECUTABLE} ${EFI_STRGEN} --name ${name} --header ${header} --source ${source} ${input}
    DEPENDS ${input} ${EFI_STRGEN}
    COMMENT "Compiling string package ${name}"
    VERBATIM)
  target_sources(${owner} PRIVATE ${source} ${header})
  target_include_directories(${owner} PUBLIC ${dir})
endfunction()
