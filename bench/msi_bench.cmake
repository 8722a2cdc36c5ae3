# Signing a 1 GiB MSI package against `osslsigncode sign` on the same package.
# Not a test: `cmake --build <build> --target msi_sign_bench` builds and runs it.
add_executable(tolvane_msi_sign_bench ${CMAKE_CURRENT_LIST_DIR}/msi_sign_bench.cpp)
target_link_libraries(tolvane_msi_sign_bench PRIVATE tolvane_signing_msi)
add_custom_target(msi_sign_bench
  COMMAND tolvane_msi_sign_bench --size-mib 1024 --rounds 3
  DEPENDS tolvane_msi_sign_bench USES_TERMINAL
  COMMENT "MSI signing against osslsigncode sign (1 GiB)")
