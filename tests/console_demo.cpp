// Plays a console script (console_script.h) on the host console, for the
// terminal tests: console_demo SCRIPT [FILE], FILE taking standard output
// when the script reopens it.  Exits 2 when cprintf miscounts.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "console_script.h"
#include "host/host.h"

namespace {

void reopen_stdout(const char* path) {
    ::close(STDOUT_FILENO);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0 && fd != STDOUT_FILENO) {
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
}

bool play(const demo::step& st, const char* out_path) {
    switch (st.what) {
    case demo::step::clear: host::clrscr(); break;
    case demo::step::window: host::window(st.a, st.b, st.c, st.d); break;
    case demo::step::fg: host::textcolor(st.a); break;
    case demo::step::bg: host::textbackground(st.a); break;
    case demo::step::reopen_stdout: reopen_stdout(out_path); break;
    case demo::step::raise_signal: ::raise(st.a); break;
    case demo::step::text:
        return host::cprintf("%s", st.s.c_str()) == static_cast<int>(st.s.size());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto script = demo::script_named(argc > 1 ? argv[1] : "");
    if (script.empty()) return 1;
    const char* out_path = argc > 2 ? argv[2] : "/dev/null";
    bool counted = true;
    for (const demo::step& st : script) counted = play(st, out_path) && counted;
    return counted ? 0 : 2;
}
