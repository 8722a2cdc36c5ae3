# tolvane_add_package(NAME <folder under src/> [DEPS targets...] [TEST_DEPS targets...]
#                     [EXCLUDE files...])
#
# One static library per package folder: every .cpp in the folder except *_test.cpp
# and the EXCLUDE'd files (which form a library of their own, see below).
# The folder's *_test.cpp files make one test executable, run through CTest.
# Targets are named after the folder with "/" as "_": src/signing/pe -> tolvane_signing_pe.
#
# tolvane_add_part(NAME <folder>/<part> SOURCES files... DEPS targets...)
#
# A library of some files of a folder that belong to an earlier subsystem than the
# rest (tolvane_keyring_zolhsm_httputil); their tests stay in the folder's test program.
function(tolvane_add_part)
  cmake_parse_arguments(P "" "NAME" "SOURCES;DEPS" ${ARGN})
  string(REPLACE "/" "_" target "tolvane_${P_NAME}")
  get_filename_component(folder ${P_NAME} DIRECTORY)
  list(TRANSFORM P_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/${folder}/)
  add_library(${target} STATIC ${P_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${P_DEPS})
endfunction()

function(tolvane_add_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;TEST_DEPS;TEST_LABELS;EXCLUDE" ${ARGN})
  string(REPLACE "/" "_" target "tolvane_${P_NAME}")
  set(dir ${CMAKE_SOURCE_DIR}/src/${P_NAME})
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  set(srcs ${all})
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(P_EXCLUDE)
    list(TRANSFORM P_EXCLUDE PREPEND ${dir}/)
    list(REMOVE_ITEM srcs ${P_EXCLUDE})
  endif()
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
