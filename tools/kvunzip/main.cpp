// kvunzip: the unpacker, in place of the DOS PKUNZIP (kvunzip.h says what
// it does).  The program checks its arguments and unpacks.
#include <sys/stat.h>

#include "common/ziptool.h"
#include "host/sys/sysio.h"
#include "kvunzip/kvunzip.h"

using namespace kvtool;

int main(int argc, char** argv) {
    if (io::asks_version(argc, argv)) return io::print_version("kvunzip");
    start_tool("KVUNZIP");
    if (argc != 4 || !is_option(argv[1], 'o')) {
        log_error("usage: kvunzip /o BAG DIR");
        return exit_usage;
    }
    kvunzip::job j;
    j.bag_dos = argv[2];
    j.dir_dos = argv[3];
    j.unzip = info_zip_path("KVOX_UNZIP", "/usr/bin/unzip");
    j.umask_bits = umask(0);
    umask(j.umask_bits);
    return log_status(kvunzip::unpack(j));
}
