# Checks the layering of src/: a package never includes a header of a later
# subsystem nor links a library of one, and every folder of src/ and every
# library has a place in the table below.
#
#   cmake -DSRC=<src folder> [-DLINKS=<link graph>] -P check_layers.cmake
#
# The link graph is the file that tolvane_write_link_graph writes at configure
# time: "<library>: <libraries it links>" a line. A library is named after its
# folder with "/" as "_" (a part of a folder after the file stem of its entry).
#
# The subsystems are numbered in the order they are built; base, platform and
# crypto come before all of them (0.x). An earlier subsystem that must call a
# later one declares a hook (a std::function slot or a small interface) that the
# later one fills at start-up, so it never needs the later one's headers.
#
# An entry is "<folder>=<subsystem>" or, for single files of a folder that belong
# elsewhere, "<folder>/<file stem>*=<subsystem>". A new package adds its line.
cmake_minimum_required(VERSION 3.25)

set(layers
  base=0.1
  base/zip=0.1
  version=0.1
  platform=0.2
  platform/modules=0.2
  crypto=0.3
  crypto/der=0.3
  crypto/pqc=0.4

  config=1
  credstore=1
  trace=1
  internal=1
  internal/procinfo=1
  internal/childproc=1
  internal/tlsconfig=1
  internal/pipesec=1
  keyring/zolhsm/httpclient*=1
  keyring/zolhsm/httputil*=1
  keyring/zolhsm/systemproxy*=1

  signing=2
  signing/cms=2
  signing/timestamp=2
  signing/spc=2
  signing/openpgp=2
  signing/internal=2
  signing/internal/zipcopy=2
  signing/pe=2
  signing/cab=2
  signing/msi=2
  signing/msi/cfb=2
  signing/powershell=2
  keyring/xverify=2

  keyring=3
  keyring/krconfig=3
  keyring/file=3
  keyring/pkcs11=3
  keyring/pkcs11/cryptoki=3
  keyring/objexport=3
  keyring/zolhsm=3

  signing/allformats=4
  signing/pdf=4
  signing/apple=4
  signing/jar=4
  signing/nuget=4
  signing/odf=4
  signing/rpm=4
  signing/deb=4

  tui=5
  tui/style=5
  cmd/tolvane/cli/command=5
  # The command framework, which the drivers' start-up modes and commands use.
  cmd/tolvane/cli/core=5
  # The command files of every subsystem share cli/ (6, and 7, 8 and 11 for the
  # pkcs11/ksp, git/gpg and vector-tests commands), and the process entry starts
  # them all: nothing below may include either.
  cmd/tolvane/cli=11
  cmd/tolvane/cli/gpg=11
  cmd/tolvane/cli/git=11
  cmd/tolvane/cli/integrations=11
  cmd/tolvane/cli/mcp=11
  cmd/tolvane/cli/vectors=11
  cmd/tolvane/cli/pkcs11test=11
  cmd/tolvane/cli/ksptest=11
  cmd/tolvane=11
  cmd=11

  drivers=7
  drivers/pkcs11=7
  drivers/ksp=7
  drivers/catalog=8
  drivers/git=8
  drivers/gpg=8
  drivers/ksp/dll=9
  drivers/ksp/blobs=9
  pkcs11module=10
  vectors=11
)

if(NOT SRC)
  message(FATAL_ERROR "usage: cmake -DSRC=<src folder> -P check_layers.cmake")
endif()
get_filename_component(SRC "${SRC}" ABSOLUTE)

set(folders "")
set(files_of "")
foreach(entry IN LISTS layers)
  string(REGEX MATCH "^([^=]+)=([0-9.]+)$" ok "${entry}")
  if(NOT ok)
    message(FATAL_ERROR "bad table entry ${entry}")
  endif()
  set(key "${CMAKE_MATCH_1}")
  set(value "${CMAKE_MATCH_2}")
  if(key MATCHES "\\*$")
    string(REGEX REPLACE "\\*$" "" key "${key}")
    list(APPEND file_patterns "${key}")
    set("LP_${key}" "${value}")
  else()
    set("LF_${key}" "${value}")
  endif()
endforeach()

# The subsystem of a path under src/ (a file or a folder), or "" when the table
# has no place for it.
function(layer_of path out)
  foreach(p IN LISTS file_patterns)
    string(LENGTH "${p}" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    get_filename_component(pdir "${p}" DIRECTORY)
    get_filename_component(fdir "${path}" DIRECTORY)
    if(head STREQUAL p AND pdir STREQUAL fdir)
      set(${out} "${LP_${p}}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  get_filename_component(dir "${path}" DIRECTORY)
  if(DEFINED "LF_${dir}")
    set(${out} "${LF_${dir}}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.hpp" "${SRC}/*.cpp" "${SRC}/*.cc" "${SRC}/*.c")
list(SORT sources)
set(problems "")
set(unknown "")
set(checked 0)
foreach(rel IN LISTS sources)
  get_filename_component(dir "${rel}" DIRECTORY)
  if(dir STREQUAL "")
    continue()  # src/CMakeLists.txt's neighbours, none today
  endif()
  layer_of("${rel}" mine)
  if(mine STREQUAL "")
    if(NOT dir IN_LIST unknown)
      list(APPEND unknown "${dir}")
    endif()
    continue()
  endif()
  file(STRINGS "${SRC}/${rel}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "\"([^\"]+)\"" m "${line}")
    set(inc "${CMAKE_MATCH_1}")
    # A name beside the including file, else a path from src/; anything else
    # (the test support, outside libraries) is no package of ours.
    if(EXISTS "${SRC}/${dir}/${inc}")
      file(RELATIVE_PATH inc "${SRC}" "${SRC}/${dir}/${inc}")
    elseif(NOT EXISTS "${SRC}/${inc}")
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    layer_of("${inc}" theirs)
    if(theirs STREQUAL "")
      continue()  # reported below as a folder missing from the table
    endif()
    if(theirs VERSION_GREATER mine)
      list(APPEND problems "src/${rel} (subsystem ${mine}) includes ${inc} (subsystem ${theirs})")
    endif()
  endforeach()
endforeach()

# The links: every library's layer from its name, then each link to a library
# of ours that sits in a later subsystem.
set(unknown_libs "")
if(LINKS)
  foreach(key IN LISTS file_patterns)
    string(REPLACE "/" "_" name "tolvane_${key}")
    set("LT_${name}" "${LP_${key}}")
  endforeach()
  foreach(entry IN LISTS layers)
    string(REGEX MATCH "^([^=*]+)=([0-9.]+)$" ok "${entry}")
    if(ok)
      string(REPLACE "/" "_" name "tolvane_${CMAKE_MATCH_1}")
      set("LT_${name}" "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  file(STRINGS "${LINKS}" graph REGEX "^tolvane_[A-Za-z0-9_]+:")
  set(linked 0)
  foreach(line IN LISTS graph)
    string(REGEX MATCH "^([^:]+):(.*)$" ok "${line}")
    set(lib "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" deps)
    if(NOT DEFINED "LT_${lib}")
      list(APPEND unknown_libs "${lib}")
      continue()
    endif()
    separate_arguments(deps UNIX_COMMAND "${deps}")
    foreach(dep IN LISTS deps)
      if(NOT DEFINED "LT_${dep}")
        continue()  # not a library of a folder (an interface helper), or reported on its own line
      endif()
      math(EXPR linked "${linked} + 1")
      if(LT_${dep} VERSION_GREATER LT_${lib})
        list(APPEND problems "${lib} (subsystem ${LT_${lib}}) links ${dep} (subsystem ${LT_${dep}})")
      endif()
    endforeach()
  endforeach()
endif()

foreach(d IN LISTS unknown)
  list(APPEND problems "src/${d}: a folder without a line in the layer table of cmake/check_layers.cmake")
endforeach()
foreach(l IN LISTS unknown_libs)
  list(APPEND problems "${l}: a library without a line in the layer table of cmake/check_layers.cmake")
endforeach()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "layering:\n  ${text}")
endif()
if(LINKS)
  message(STATUS "layering: ${checked} includes and ${linked} links checked, none reaches a later subsystem")
else()
  message(STATUS "layering: ${checked} includes checked, none reaches a later subsystem")
endif()
