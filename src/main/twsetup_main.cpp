// TWSETUP.EXE: the setup program.
#include "setup/setup.h"

int main(int argc, char** argv) { return talwyn::SetupMain(argc, argv); }
