// tolvane: the code-signing client.
#include "cmd/tolvane/cli/core/cli.h"

int main(int argc, char** argv) { return tolvane::cli::Main(argc, argv); }
