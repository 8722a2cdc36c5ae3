# Signing a 1 GiB cabinet against `openssl dgst -sha256` over the same file.
# Not a test: `cmake --build <build> --target cab_sign_bench` builds and runs it.
add_executable(tolvane_cab_sign_bench ${CMAKE_CURRENT_LIST_DIR}/cab_sign_bench.cpp)
target_link_libraries(tolvane_cab_sign_bench PRIVATE tolvane_signing_cab)
add_custom_target(cab_sign_bench
  COMMAND tolvane_cab_sign_bench --size-mib 1024 --rounds 5
  DEPENDS tolvane_cab_sign_bench USES_TERMINAL
  COMMENT "Cabinet signing against openssl dgst -sha256 (1 GiB)")
