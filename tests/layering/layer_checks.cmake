# Configures small projects that break the build graph's rules and checks
# that configure stops, naming the fault; and that a sound one passes.
#   cmake -DTESSRA_CMAKE=<cmake/Tessra.cmake> -DWORK=<dir> -P layer_checks.cmake
file(REMOVE_RECURSE ${WORK})
set(failures)

# check_case(name expected-text body [file text]...): expected-text "" means
# configure must pass; each file (a path in the project) is written with its
# text, which must not be empty (an empty argument drops out of a list).
function(check_case name expect body)
  set(dir ${WORK}/${name})
  file(MAKE_DIRECTORY ${dir}/src/a)
  file(WRITE ${dir}/src/a/one.cpp "")
  file(WRITE ${dir}/src/a/two.cpp "")
  set(files ${ARGN})
  while(files)
    list(POP_FRONT files path text)
    file(WRITE ${dir}/${path} "${text}")
  endwhile()
  file(WRITE ${dir}/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.20)\nproject(c NONE)\ninclude(${TESSRA_CMAKE})\n${body}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${dir} -B ${dir}/build
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " text "${out}${err}")
  if(expect STREQUAL "")
    if(NOT rc EQUAL 0)
      set(failures "${failures}\n${name}: configure failed: ${text}" PARENT_SCOPE)
    endif()
  elseif(rc EQUAL 0)
    set(failures "${failures}\n${name}: configure passed, expected \"${expect}\"" PARENT_SCOPE)
  elseif(NOT text MATCHES "${expect}")
    set(failures "${failures}\n${name}: expected \"${expect}\" in: ${text}" PARENT_SCOPE)
  endif()
endfunction()

set(layers "tessra_layers(LAYER low LAYER mid LAYER high)
add_library(low INTERFACE)
add_library(mid INTERFACE)
add_library(high INTERFACE)
target_link_libraries(high INTERFACE mid low)")

check_case(sound "" "${layers}\ntessra_check_layers()")
check_case(upward "mid \\(layer 2\\) links high \\(layer 3\\)"
  "${layers}\ntarget_link_libraries(mid INTERFACE high)\ntessra_check_layers()")
check_case(same_layer "low \\(layer 1\\) links other \\(layer 1\\)"
  "tessra_layers(LAYER low other)\nadd_library(low INTERFACE)\nadd_library(other INTERFACE)
target_link_libraries(low INTERFACE other)\ntessra_check_layers()")
check_case(unlayered "library stray has no layer"
  "${layers}\nadd_library(stray INTERFACE)\ntessra_check_layers()")
check_case(link_to_unlayered "high links stray, which has no layer"
  "${layers}\nadd_library(stray INTERFACE)\ntarget_link_libraries(high INTERFACE stray)\ntessra_check_layers()")
check_case(layer_without_target "ghost has a layer but is no target"
  "tessra_layers(LAYER low ghost)\nadd_library(low INTERFACE)\ntessra_check_layers()")

# Headers: src/a holds libraries a (layer 1) and b (layer 2), both exporting
# the folder; c (layer 3) and the program p link a only.
set(shared "tessra_layers(LAYER a LAYER b LAYER c)
add_library(a INTERFACE src/a/a.cpp)
add_library(b INTERFACE src/a/b.cpp)
target_include_directories(a INTERFACE \${CMAKE_SOURCE_DIR}/src/a)
target_include_directories(b INTERFACE \${CMAKE_SOURCE_DIR}/src/a)
target_link_libraries(b INTERFACE a)
add_library(c INTERFACE src/c/c.cpp)
target_link_libraries(c INTERFACE a)")
set(shared_files src/a/a.h "\n" src/a/a.cpp "#include \"a.h\"\n" src/a/b.h "\n" src/a/b.cpp "#include \"a.h\"\n")
check_case(headers_sound "" "${shared}\ntarget_link_libraries(c INTERFACE b)\ntessra_check_layers()"
  ${shared_files} src/c/c.cpp "#include <a.h>\n#include <b.h>\n#include <vector>\n")
check_case(header_without_link "c includes src/a/b.h, a header of b, in src/c/c.cpp without linking it"
  "${shared}\ntessra_check_layers()" ${shared_files} src/c/c.cpp "  # include <b.h>\n")
check_case(header_upward "a \\(layer 1\\) includes src/a/b.h, a header of b \\(layer 2\\), in src/a/a.h"
  "${shared}\ntessra_check_layers()" ${shared_files} src/a/a.h "#include \"b.h\"\n" src/c/c.cpp "\n")
check_case(program_header_without_link "p includes src/a/b.h, a header of b, in src/p/main.cpp without linking it"
  "${shared}\nadd_executable(p src/p/main.cpp)\ntarget_link_libraries(p a)\ntessra_check_layers()"
  ${shared_files} src/c/c.cpp "\n" src/p/main.cpp "#include <b.h>\n")
check_case(declarations_sound "" "${shared}\ntessra_uses_declarations(c OF b)\ntessra_check_layers()"
  ${shared_files} src/c/c.cpp "#include <b.h>\n")
check_case(declarations_upward "a \\(layer 1\\) links b \\(layer 2\\)"
  "${shared}\ntessra_uses_declarations(a OF b)\ntessra_check_layers()" ${shared_files} src/c/c.cpp "\n")

check_case(lists_sound "" "set(A src/a/one.cpp)\nset(B src/a/two.cpp)\ntessra_check_lists(DIR src/a LISTS A B)")
check_case(file_in_no_list "src/a/two.cpp is in no library list: add it to the list of its library \\(one of A, B\\)"
  "set(A src/a/one.cpp)\nset(B)\ntessra_check_lists(DIR src/a LISTS A B)")
check_case(file_in_two_lists "src/a/one.cpp is in A and B"
  "set(A src/a/one.cpp src/a/two.cpp)\nset(B src/a/one.cpp)\ntessra_check_lists(DIR src/a LISTS A B)")
check_case(header_in_no_list "src/a/only.h is in no library list"
  "set(A src/a/one.cpp)\nset(B src/a/two.cpp)\ntessra_check_lists(DIR src/a LISTS A B)" src/a/only.h "\n" src/a/one.h "\n")
check_case(header_listed "" "set(A src/a/one.cpp src/a/only.h)\nset(B src/a/two.cpp)\ntessra_check_lists(DIR src/a LISTS A B)"
  src/a/only.h "\n")
check_case(listed_file_missing "src/a/gone.cpp is listed in B but does not exist: remove it from B"
  "set(A src/a/one.cpp)\nset(B src/a/two.cpp src/a/gone.cpp)\ntessra_check_lists(DIR src/a LISTS A B)")
check_case(excluded_file_missing "src/a/gone.cpp is excluded from its folder's library but does not exist"
  "tessra_folder_sources(s DIR src/a EXCLUDE gone.cpp)")
check_case(empty_library "tessra_library\\(empty\\): no sources" "tessra_library(empty SOURCES)")

file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "build graph checks:${failures}")
endif()
