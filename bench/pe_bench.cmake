# Signing a 1 GiB PE image against `openssl dgst -sha256` over the same file.
# Not a test: `cmake --build <build> --target pe_sign_bench` builds and runs it.
add_executable(tolvane_pe_sign_bench ${CMAKE_CURRENT_LIST_DIR}/pe_sign_bench.cpp)
target_include_directories(tolvane_pe_sign_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(tolvane_pe_sign_bench PRIVATE tolvane_signing_pe)
add_custom_target(pe_sign_bench
  COMMAND tolvane_pe_sign_bench --size-mib 1024 --rounds 5
  COMMAND tolvane_pe_sign_bench --size-mib 2048 --rounds 1 --max-ratio 0
  DEPENDS tolvane_pe_sign_bench USES_TERMINAL
  COMMENT "PE signing against openssl dgst -sha256 (1 GiB, then 2 GiB)")
