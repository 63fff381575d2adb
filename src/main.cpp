// Process entry.
#include "app/application.h"

// The value `lunso::app::main` returns becomes the exit status of the process.
int main(int argc, char** argv) { return lunso::app::main(argc, argv); }
