// pivane: the companion app on the command line.  Its subcommands register
// themselves (pivane/cli.h says how).
#include "pivane/cli.h"

int main(int argc, char** argv) { return pivane::runCommandLine(argc, argv); }
