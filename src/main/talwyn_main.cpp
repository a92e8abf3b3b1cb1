// TALWYN.EXE: the mail program.
#include "app/app.h"

int main(int argc, char** argv) { return talwyn::Main(argc, argv); }
