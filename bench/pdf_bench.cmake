# Signing a 1 GiB PDF against `openssl dgst -sha256` over the same file.
# Not a test: `cmake --build <build> --target pdf_sign_bench` builds and runs it.
add_executable(tolvane_pdf_sign_bench ${CMAKE_CURRENT_LIST_DIR}/pdf_sign_bench.cpp)
target_include_directories(tolvane_pdf_sign_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(tolvane_pdf_sign_bench PRIVATE tolvane_signing_pdf)
add_custom_target(pdf_sign_bench
  COMMAND tolvane_pdf_sign_bench --size-mib 1024 --rounds 5
  DEPENDS tolvane_pdf_sign_bench USES_TERMINAL
  COMMENT "PDF signing against openssl dgst -sha256 (1 GiB)")
