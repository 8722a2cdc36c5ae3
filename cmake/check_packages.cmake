# Checks that every Debian package a test names is in scripts/setup.sh's list,
# so that a package installed by hand cannot hide a missing install step.
#
#   cmake -DROOT=<source tree> -P check_packages.cmake
#
# A test names a package as the second argument of RequireProgram(program,
# package), in a table of {program, package} pairs (a loop binding `pkg`, the
# gpg fixtures' requirePrograms), in a constant k...Package, or in a message
# "... should install the Debian package NAME" / "NAME is not installed (run
# scripts/setup.sh)". RequireProgram also refuses, when the test runs, a package
# the list lacks, which covers the calls whose arguments are not literals.
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P check_packages.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

# The list: the words of `packages=(` up to its closing line, and of every
# `packages+=(...)`, comments left out.
file(STRINGS "${ROOT}/scripts/setup.sh" lines)
set(listed "")
set(inside FALSE)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  if(line MATCHES "^packages=\\((.*)$")
    set(inside TRUE)
    set(line "${CMAKE_MATCH_1}")
  elseif(line MATCHES "packages\\+=\\(([^)]*)\\)")
    set(line "${CMAKE_MATCH_1}")
    separate_arguments(words UNIX_COMMAND "${line}")
    list(APPEND listed ${words})
    continue()
  elseif(NOT inside)
    continue()
  endif()
  if(line MATCHES "^(.*)\\)[ \t]*$")
    set(line "${CMAKE_MATCH_1}")
    set(inside FALSE)
  endif()
  separate_arguments(words UNIX_COMMAND "${line}")
  list(APPEND listed ${words})
endforeach()
if(NOT listed)
  message(FATAL_ERROR "scripts/setup.sh: no packages=( ... ) list found")
endif()

set(ws "[ \t\r\n]*")
set(pair "\"[^\"]+\"${ws},${ws}\"([^\"]+)\"")

file(GLOB_RECURSE sources RELATIVE "${ROOT}"
  "${ROOT}/tests/*.h" "${ROOT}/tests/*.cpp" "${ROOT}/tests/*.c"
  "${ROOT}/src/*.h" "${ROOT}/src/*.cpp" "${ROOT}/src/*.c")
# The check's own fixture names a missing package on purpose.
list(FILTER sources EXCLUDE REGEX "^tests/data/")
list(SORT sources)
set(problems "")
set(seen 0)
foreach(rel IN LISTS sources)
  file(READ "${ROOT}/${rel}" text)
  # Brackets and semicolons would split CMake's lists in the wrong places; a
  # statement ends at a ~ from here on.
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  string(REPLACE ";" "~" text "${text}")

  set(pieces "")
  string(REGEX MATCHALL "RequireProgram\\(${ws}${pair}${ws}\\)" calls "${text}")
  list(APPEND pieces ${calls})
  # for (auto [prog, pkg] : {{"gpg", "gnupg"}, ...}) and the gpg fixtures' tables
  string(REGEX MATCHALL "for \\(auto \\([A-Za-z_]+, pkg\\) : {[^~]*}\\) {" loops "${text}")
  list(APPEND pieces ${loops})
  string(REGEX MATCHALL "requirePrograms\\({[^~]*}\\)" fixture "${text}")
  list(APPEND pieces ${fixture})
  string(REGEX MATCHALL "pair<const char\\*, const char\\*>> [a-z]+ = {[^~]*}~" tables "${text}")
  list(APPEND pieces ${tables})

  set(named "")
  foreach(piece IN LISTS pieces)
    string(REGEX MATCHALL "${pair}" found "${piece}")
    foreach(f IN LISTS found)
      string(REGEX MATCH "${pair}" f "${f}")
      list(APPEND named "${CMAKE_MATCH_1}")
    endforeach()
  endforeach()
  string(REGEX MATCHALL "k[A-Za-z]*Package = \"[^\"]+\"" consts "${text}")
  string(REGEX MATCHALL "should install the Debian package [a-z0-9][a-z0-9.+-]*" messages "${text}")
  string(REGEX MATCHALL "\"[a-z0-9][a-z0-9.+-]* is not installed \\(run scripts/setup.sh\\)" others "${text}")
  foreach(m IN LISTS consts messages others)
    string(REGEX MATCH "(Package = \"|Debian package |^\")([a-z0-9][a-z0-9.+-]*)" m "${m}")
    list(APPEND named "${CMAKE_MATCH_2}")
  endforeach()

  list(REMOVE_DUPLICATES named)
  foreach(p IN LISTS named)
    math(EXPR seen "${seen} + 1")
    if(NOT p IN_LIST listed)
      list(APPEND problems "${rel} names the package ${p}, which scripts/setup.sh does not install")
    endif()
  endforeach()
endforeach()

if(seen EQUAL 0)
  message(FATAL_ERROR "no package named under tests/ or src/: the patterns no longer match")
endif()
if(problems)
  list(JOIN problems "\n" text)
  message("${text}")
  list(LENGTH problems n)
  message(FATAL_ERROR "${n} package(s) named by the tests are missing from scripts/setup.sh")
endif()
message(STATUS "${seen} package names in the tests, all in scripts/setup.sh")
