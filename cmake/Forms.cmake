# add_form_package(<target> <form file> <string file> <Name>): compiles a form description and its string file
# with tools/ifrgen.py at build time into <Name>Forms.h (string, form, question, store and label ids, GUIDs)
# and <Name>Forms.cpp (the package arrays <Name>Forms and <Name>Strings), and adds both to a component
# target (an image of add_efi_image or a library of add_efi_library).
include_guard(GLOBAL)
find_package(Python3 3.9 REQUIRED COMPONENTS Interpreter)
set(EFI_IFRGEN ${CMAKE_CURRENT_LIST_DIR}/../tools/ifrgen.py)
set(EFI_IFRGEN_STRGEN ${CMAKE_CURRENT_LIST_DIR}/../tools/strgen.py)

function(add_form_package target form strings name)
  # In the aarch64 flavour an image is a link step over an object library; the sources go to the latter.
  set(owner ${target})
  if(TARGET ${target}_objects)
    set(owner ${target}_objects)
  endif()
  cmake_path(ABSOLUTE_PATH form BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE form_input)
  cmake_path(ABSOLUTE_PATH strings BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE strings_input)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/forms/${name})
  set(header ${dir}/${name}Forms.h)
  set(source ${dir}/${name}Forms.cpp)
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${Python3_EXECUTABLE} ${EFI_IFRGEN} --strings ${strings_input} --name ${name} --header ${header}
            --source ${source} ${form_input}
    DEPENDS ${form_input} ${strings_input} ${EFI_IFRGEN} ${EFI_IFRGEN_STRGEN}
    COMMENT "Compiling form package ${name}"
    VERBATIM)
  target_sources(${owner} PRIVATE ${source} ${header})
  target_include_directories(${owner} PUBLIC ${dir})
endfunction()
