# TOLVANE_FUZZ=ON builds the entries of fuzz/ as libFuzzer programs, with every
# library instrumented for coverage and under AddressSanitizer and
# UndefinedBehaviorSanitizer. It needs clang and its libFuzzer runtime (see
# fuzz/README.md); the ordinary build replays the same entries as tests.
option(TOLVANE_FUZZ "Build the fuzz/ entries as libFuzzer programs (clang)" OFF)
if(TOLVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TOLVANE_FUZZ needs clang: CC=clang-16 CXX=clang++-16")
  endif()
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    # libstdc++'s std::expected, which base::Result is, needs conditionally
    # trivial destructors (clang 16 and later).
    message(FATAL_ERROR "TOLVANE_FUZZ needs clang 16 or later for std::expected")
  endif()
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    # libstdc++ 12 offers <expected> only past a concepts level that these
    # clangs implement but do not announce.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> -Wno-macro-redefined)
  endif()
  if(TOLVANE_SANITIZE OR TOLVANE_TSAN)
    message(FATAL_ERROR "TOLVANE_FUZZ brings its own sanitizers")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
