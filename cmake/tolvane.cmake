# tolvane_add_package(NAME <folder under src/> [DEPS targets...] [TEST_DEPS targets...]
#                     [SUBDIRS folders...])
#
# One static library per package folder: every .cpp in the folder except *_test.cpp.
# The folder's *_test.cpp files make one test executable, run through CTest.
# Targets are named after the folder with "/" as "_": src/signing/pe -> tolvane_signing_pe.
# SUBDIRS names folders below it whose files belong to the same library and test
# program (parts of one package that the tree shows apart).
function(tolvane_add_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS;TEST_LABELS;SUBDIRS" ${ARGN})
  string(REPLACE "/" "_" target "tolvane_${P_NAME}")
  set(dir ${CMAKE_SOURCE_DIR}/src/${P_NAME})
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(sub IN LISTS P_SUBDIRS)
    file(GLOB more CONFIGURE_DEPENDS ${dir}/${sub}/*.cpp)
    file(GLOB more_tests CONFIGURE_DEPENDS ${dir}/${sub}/*_test.cpp)
    list(APPEND all ${more})
    list(APPEND tests ${more_tests})
  endforeach()
  set(srcs ${all})
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set_property(GLOBAL APPEND PROPERTY TOLVANE_LIBRARIES ${target})
  set_property(GLOBAL PROPERTY TOLVANE_FOLDER_${target} ${P_NAME})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()
  if(tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${P_TEST_DEPS} tolvane_testsupport GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_test
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      PROPERTIES LABELS "unit;${P_TEST_LABELS}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# tolvane_write_link_graph(<file>)
#
# Writes "<library> (<folder>): <libraries it links>" for every library of
# tolvane_add_package, once the whole tree is configured, for the link part of
# check_layers.cmake. Generator expressions are reduced to the targets they
# name; only libraries of ours are kept.
function(tolvane_write_link_graph file)
  # A deferred call reads its arguments when it runs: the path goes in now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _tolvane_write_link_graph [[${file}]])")
endfunction()

function(_tolvane_write_link_graph file)
  get_property(libs GLOBAL PROPERTY TOLVANE_LIBRARIES)
  set(text "# Written by cmake/tolvane.cmake: each library of src/ and the libraries it links.\n")
  foreach(lib IN LISTS libs)
    get_target_property(type ${lib} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${lib} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(iface ${lib} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND links ${iface})
    endif()
    set(names "")
    foreach(l IN LISTS links)
      string(REGEX REPLACE "\\$<LINK_LIBRARY:[A-Za-z_]+," "" l "${l}")
      string(REGEX REPLACE "\\$<[A-Za-z_]+:" "" l "${l}")
      string(REPLACE ">" "" l "${l}")
      string(REPLACE "," ";" l "${l}")
      foreach(n IN LISTS l)
        if(n MATCHES "^tolvane_" AND NOT n IN_LIST names)
          list(APPEND names ${n})
        endif()
      endforeach()
    endforeach()
    list(JOIN names " " joined)
    get_property(folder GLOBAL PROPERTY TOLVANE_FOLDER_${lib})
    string(APPEND text "${lib} (${folder}): ${joined}\n")
  endforeach()
  file(WRITE "${file}" "${text}")
endfunction()
