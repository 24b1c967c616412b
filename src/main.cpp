// Keltavox, the program: its logic is the kvlogic library (keltavox.h).
#include "keltavox.h"

int main(int argc, char* argv[]) { return keltavox_main(argc, argv); }
