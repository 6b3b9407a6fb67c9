#include "cli/sorvane_convert.h"

// On POSIX systems the arguments are bytes as the file system takes them.
int main(int argc, char** argv) { return sorvane::runSorvaneConvert(argc, argv); }
