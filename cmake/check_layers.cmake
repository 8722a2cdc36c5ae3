# Checks the layering of src/: a package never includes a header of a later
# subsystem nor links a library of one, no folders include each other round a
# cycle, and every folder of src/ and every library has a place in the table
# below.
#
#   cmake -DSRC=<src folder> [-DLINKS=<link graph>] -P check_layers.cmake
#
# The link graph is the file that tolvane_write_link_graph writes at configure
# time: "<library> (<folder>): <libraries it links>" a line.
#
# The subsystems are numbered in the order they are built; base, platform and
# crypto come before all of them (0.x). An earlier subsystem that must call a
# later one declares a hook (a std::function slot or a small interface) that the
# later one fills at start-up, so it never needs the later one's headers.
#
# An entry is "<top folder of src/>=<subsystem>": a folder and everything below
# it sit in one subsystem, so a package whose subsystem differs from its
# parent's has a top folder of its own. Inside a top folder the order of the
# folders is what their includes say, and the check refuses a cycle among them
# (and among the top folders, and among the libraries). The tests (*_test.cpp)
# take no part in the cycles: nothing is built on a test program. A new top
# folder adds its line.
cmake_minimum_required(VERSION 3.25)

set(layers
  base=0.1
  version=0.1
  platform=0.2
  crypto=0.3

  config=1
  credstore=1
  trace=1
  # procinfo, childproc, tlsconfig, pipesec and the HTTPS client.
  internal=1

  # The formats share signing's line: none needs the keyring, whose file and
  # object-export keyrings build on signing/openpgp.
  signing=2
  xverify=2

  keyring=3

  tui=5
  # The command framework: the command tree and the process entry that the
  # drivers' start-up modes and the command files build on.
  cli=5

  drivers=7
  pkcs11module=10
  vectors=11
  # The command files of every subsystem and the process entry that starts
  # them all: nothing below may include them.
  cmd=11
)

if(NOT SRC)
  message(FATAL_ERROR "usage: cmake -DSRC=<src folder> -P check_layers.cmake")
endif()
get_filename_component(SRC "${SRC}" ABSOLUTE)

foreach(entry IN LISTS layers)
  string(REGEX MATCH "^([a-z0-9_]+)=([0-9.]+)$" ok "${entry}")
  if(NOT ok)
    message(FATAL_ERROR "bad table entry ${entry} (one line a top folder of src/)")
  endif()
  set("LF_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
endforeach()

# The top folder of a path under src/ ("" for a file of src/ itself).
function(top_of path out)
  string(FIND "${path}" "/" slash)
  if(slash LESS 0)
    set(${out} "" PARENT_SCOPE)
  else()
    string(SUBSTRING "${path}" 0 ${slash} top)
    set(${out} "${top}" PARENT_SCOPE)
  endif()
endfunction()

# Every node of `nodes` with an edge list OUT_<node> (in the caller's scope)
# that lies on a cycle, reported once a cycle as "<what> cycle: a -> b -> a"
# with, for each step, the example EX_<from>+<to> when there is one.
function(find_cycles what nodes out)
  # Peel off the nodes that reach no remaining node until none is left to
  # peel: every node left has an edge to another one left, so lies on or
  # leads to a cycle.
  set(left ${nodes})
  set(changed TRUE)
  while(changed)
    set(changed FALSE)
    set(next "")
    foreach(n IN LISTS left)
      set(stays FALSE)
      foreach(m IN LISTS OUT_${n})
        if(m IN_LIST left)
          set(stays TRUE)
          break()
        endif()
      endforeach()
      if(stays)
        list(APPEND next "${n}")
      else()
        set(changed TRUE)
      endif()
    endforeach()
    set(left ${next})
  endwhile()
  set(found "")
  set(seen "")
  foreach(start IN LISTS left)
    if(start IN_LIST seen)
      continue()
    endif()
    # Walk along edges that stay among the nodes left until a node repeats.
    set(path "")
    set(n "${start}")
    while(NOT n IN_LIST path)
      list(APPEND path "${n}")
      foreach(m IN LISTS OUT_${n})
        if(m IN_LIST left)
          set(n "${m}")
          break()
        endif()
      endforeach()
    endwhile()
    list(FIND path "${n}" at)
    list(SUBLIST path ${at} -1 ring)
    set(fresh FALSE)
    foreach(r IN LISTS ring)
      if(NOT r IN_LIST seen)
        set(fresh TRUE)
      endif()
    endforeach()
    list(APPEND seen ${path})
    if(NOT fresh)
      continue()
    endif()
    list(APPEND ring "${n}")
    list(JOIN ring " -> " text)
    set(why "")
    list(LENGTH ring len)
    math(EXPR last "${len} - 2")
    foreach(i RANGE 0 ${last})
      math(EXPR j "${i} + 1")
      list(GET ring ${i} a)
      list(GET ring ${j} b)
      if(DEFINED "EX_${a}+${b}")
        list(APPEND why "${EX_${a}+${b}}")
      endif()
    endforeach()
    if(why)
      list(JOIN why ", " why)
      string(APPEND text " (${why})")
    endif()
    list(APPEND found "${what} cycle: ${text}")
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.hpp" "${SRC}/*.cpp" "${SRC}/*.cc" "${SRC}/*.c")
list(SORT sources)
set(problems "")
set(unknown "")
set(checked 0)
set(folders "")
set(tops "")
foreach(rel IN LISTS sources)
  get_filename_component(dir "${rel}" DIRECTORY)
  top_of("${rel}" top)
  if(top STREQUAL "")
    continue()  # src/CMakeLists.txt's neighbours, none today
  endif()
  if(NOT DEFINED "LF_${top}")
    if(NOT top IN_LIST unknown)
      list(APPEND unknown "${top}")
    endif()
    continue()
  endif()
  set(mine "${LF_${top}}")
  set(is_test FALSE)
  if(rel MATCHES "_test\\.(cpp|cc|c|h)$")
    set(is_test TRUE)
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
    top_of("${inc}" their_top)
    if(NOT DEFINED "LF_${their_top}")
      continue()  # reported as a folder missing from the table
    endif()
    math(EXPR checked "${checked} + 1")
    set(theirs "${LF_${their_top}}")
    if(theirs VERSION_GREATER mine)
      list(APPEND problems "src/${rel} (subsystem ${mine}) includes ${inc} (subsystem ${theirs})")
    endif()
    get_filename_component(their_dir "${inc}" DIRECTORY)
    if(is_test OR their_dir STREQUAL dir)
      continue()
    endif()
    # The edges of the two cycle checks, each with its first include as example.
    if(NOT "${their_dir}" IN_LIST "OUT_${dir}")
      list(APPEND "OUT_${dir}" "${their_dir}")
      set("EX_${dir}+${their_dir}" "src/${rel} includes ${inc}")
      list(APPEND folders "${dir}")
    endif()
    if(NOT their_top STREQUAL top AND NOT "${their_top}" IN_LIST "TOUT_${top}")
      list(APPEND "TOUT_${top}" "${their_top}")
      set("TEX_${top}+${their_top}" "src/${rel} includes ${inc}")
      list(APPEND tops "${top}")
    endif()
  endforeach()
endforeach()

list(REMOVE_DUPLICATES folders)
find_cycles("folder" "${folders}" cycles)
list(APPEND problems ${cycles})
# The top folders: their own edges under the names the function reads.
list(REMOVE_DUPLICATES tops)
foreach(f IN LISTS folders)
  unset("OUT_${f}")
endforeach()
foreach(t IN LISTS tops)
  set("OUT_${t}" ${TOUT_${t}})
  foreach(u IN LISTS TOUT_${t})
    set("EX_${t}+${u}" "${TEX_${t}+${u}}")
  endforeach()
endforeach()
find_cycles("top folder" "${tops}" cycles)
list(APPEND problems ${cycles})

# The links: every library's layer from its folder, then each link to a library
# of ours that sits in a later subsystem, and no cycle among them.
set(unknown_libs "")
set(libs "")
if(LINKS)
  file(STRINGS "${LINKS}" graph REGEX "^tolvane_[A-Za-z0-9_]+ ")
  foreach(line IN LISTS graph)
    string(REGEX MATCH "^([A-Za-z0-9_]+) [(]([^)]*)[)]:" ok "${line}")
    if(NOT ok)
      message(FATAL_ERROR "bad link graph line ${line}")
    endif()
    set(lib "${CMAKE_MATCH_1}")
    top_of("${CMAKE_MATCH_2}/" top)
    if(DEFINED "LF_${top}")
      set("LT_${lib}" "${LF_${top}}")
    else()
      list(APPEND unknown_libs "${lib}")
    endif()
    list(APPEND libs "${lib}")
  endforeach()
  set(linked 0)
  foreach(line IN LISTS graph)
    string(REGEX MATCH "^([^ ]+) [(][^)]*[)]:(.*)$" ok "${line}")
    set(lib "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" deps)
    separate_arguments(deps UNIX_COMMAND "${deps}")
    set("OUT_${lib}" "")
    foreach(dep IN LISTS deps)
      if(NOT dep IN_LIST libs)
        continue()  # not a library of a folder (an interface helper)
      endif()
      list(APPEND "OUT_${lib}" "${dep}")
      if(NOT DEFINED "LT_${lib}" OR NOT DEFINED "LT_${dep}")
        continue()  # reported on its own line
      endif()
      math(EXPR linked "${linked} + 1")
      if(LT_${dep} VERSION_GREATER LT_${lib})
        list(APPEND problems "${lib} (subsystem ${LT_${lib}}) links ${dep} (subsystem ${LT_${dep}})")
      endif()
    endforeach()
  endforeach()
  find_cycles("library" "${libs}" cycles)
  list(APPEND problems ${cycles})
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
list(LENGTH folders nfolders)
if(LINKS)
  message(STATUS "layering: ${checked} includes and ${linked} links checked, none reaches a later subsystem; no cycle among ${nfolders} folders or the libraries")
else()
  message(STATUS "layering: ${checked} includes checked, none reaches a later subsystem; no cycle among ${nfolders} folders")
endif()
