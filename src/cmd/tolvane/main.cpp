// The process entry. For now it only reports the release version.
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version" || a == "version") {
      std::printf("tolvane version %s\n", TOLVANE_VERSION);
      return 0;
    }
  }
  std::printf("tolvane %s\n", TOLVANE_VERSION);
  return 0;
}
