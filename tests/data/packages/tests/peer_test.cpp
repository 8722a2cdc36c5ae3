// Names packages the way the tests do; two of them are not in the list.
void f() {
  RequireProgram("openssl", "openssl");
  RequireProgram("plistutil",
                 "libplist-utils");
  for (auto [prog, pkg] : {std::pair{"gpg", "gnupg"}, {"qpdf", "qpdf"}}) {
    if (RequireProgram(prog, pkg).empty()) return;
  }
}
