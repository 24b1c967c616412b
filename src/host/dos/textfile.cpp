// Text files read as DOS's "rt" mode reads them: carriage returns dropped,
// a Ctrl-Z ending the file.
#include <stdio.h>
#include <unistd.h>

#include "host/host.h"

namespace host {

struct text_file {
    FILE* fp;
    bool ended = false;  // a Ctrl-Z was met: nothing after it is read
};

namespace {
constexpr int ctrl_z = 26;
}

text_file* open_text(const char* path) {
    const int fd = open_read(path);  // regular files only
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "r");
    if (!fp) {
        ::close(fd);
        return nullptr;
    }
    return new text_file{fp};
}

char* read_line(char* buf, int n, text_file* f) {
    // Room for no character could never end a caller's loop: refuse it.
    if (!buf || !f || n < 2) return nullptr;
    int count = 0;
    while (count < n - 1 && !f->ended) {
        const int c = getc(f->fp);
        if (c == EOF) break;
        if (c == '\r') continue;
        if (c == ctrl_z) {
            f->ended = true;
            break;
        }
        buf[count++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (count == 0 || ferror(f->fp)) return nullptr;
    buf[count] = '\0';
    return buf;
}

void close_text(text_file* f) {
    if (!f) return;
    fclose(f->fp);
    delete f;
}

}  // namespace host
