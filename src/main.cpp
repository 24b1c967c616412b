// Keltavox, the program: its logic is the kvlogic library (keltavox.h).
#include "host/sys/sysio.h"
#include "keltavox.h"

// --version is answered before the job begins: no screen, no log.
int main(int argc, char* argv[]) {
    if (io::asks_version(argc, argv)) return io::print_version("keltavox");
    return keltavox_main(argc, argv);
}
