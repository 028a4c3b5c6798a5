# embed_roots_test.cmake: embed_roots.cmake reads a PEM bundle (the one file other systems
# ship) into the same anchors as the directory of one file per anchor that the bundle is
# made of: the same count and the same certificates, in the same order.
# Usage: cmake -DEMBED=<embed_roots.cmake> -DROOTS_DIR=<dir> -DWORK=<dir> -P embed_roots_test.cmake
file(GLOB root_files LIST_DIRECTORIES false "${ROOTS_DIR}/*.crt")
list(SORT root_files)
file(MAKE_DIRECTORY "${WORK}")
# A bundle as cat(1) makes one: the files back to back, nothing between them.
set(bundle "${WORK}/bundle.pem")
file(WRITE "${bundle}" "")
foreach(f IN LISTS root_files)
  file(READ "${f}" text)
  file(APPEND "${bundle}" "${text}")
endforeach()

foreach(mode DIR BUNDLE)
  if(mode STREQUAL "DIR")
    set(input -DROOTS_DIR=${ROOTS_DIR})
  else()
    set(input -DROOTS_BUNDLE=${bundle})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} ${input} -DOUTPUT=${WORK}/${mode}.cpp -P ${EMBED} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "embed_roots failed on the ${mode}")
  endif()
  file(READ "${WORK}/${mode}.cpp" generated)
  string(REGEX MATCH "kAnchorCount = ([0-9]+)" _ "${generated}")
  set(count_${mode} ${CMAKE_MATCH_1})
  # The certificates themselves: the Base64 lines, decoded by the program from the bytes.
  string(REGEX MATCH "kPem\\[\\] = {([^}]*)}" _ "${generated}")
  string(REGEX REPLACE "[\n,]|0x" "" hex "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "(0a)+" "0a" hex_${mode} "${hex}")  # blank lines between files do not count
endforeach()

list(LENGTH root_files files)
if(NOT count_DIR EQUAL files OR NOT count_BUNDLE EQUAL files)
  message(FATAL_ERROR "anchors: ${files} files, ${count_DIR} from the directory, ${count_BUNDLE} from the bundle")
endif()
if(NOT hex_DIR STREQUAL hex_BUNDLE)
  message(FATAL_ERROR "the bundle's certificates differ from the directory's")
endif()
message(STATUS "${files} anchors from the directory and from the bundle alike")
