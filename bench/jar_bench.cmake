# Signing a JAR of 20,000 entries (~300 MB) against jarsigner and against
# `openssl dgst -sha256` over the same file. Not a test:
# `cmake --build <build> --target jar_sign_bench` builds and runs it.
add_executable(tolvane_jar_sign_bench ${CMAKE_CURRENT_LIST_DIR}/jar_sign_bench.cpp)
target_link_libraries(tolvane_jar_sign_bench PRIVATE tolvane_signing_jar)
add_custom_target(jar_sign_bench
  COMMAND tolvane_jar_sign_bench --entries 20000 --mib 300 --rounds 3
  DEPENDS tolvane_jar_sign_bench USES_TERMINAL
  COMMENT "JAR signing against jarsigner and openssl dgst -sha256 (20,000 entries, ~300 MB)")
