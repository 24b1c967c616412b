#include "common/toollog.h"

#include "host/sys/sysio.h"

namespace kvtool {
namespace {

std::string g_log_name = "KVTOOL";
bool g_log_lost = false;

void write_log(const std::string& bytes) {
    if (!io::write_all(1, bytes)) g_log_lost = true;
}

// Reports go to the log alone: standard error is the caller's console,
// where a line of ours would land behind its screen's back.
void report(const char* kind, const std::string& text) {
    log_line(g_log_name + ": " + kind + ": " + text);
}

}  // namespace

void log_as(const char* log_name) { g_log_name = log_name; }

// A log that cannot be written leaves nothing to report the failure on but
// the exit code.
void log_line(const std::string& text) { write_log(text + "\r\n"); }

bool log_lost() { return g_log_lost; }

int log_status(int rc) { return rc == 0 && g_log_lost ? 1 : rc; }

void log_error(const std::string& text) { report("ERROR", text); }

void log_warning(const std::string& text) { report("WARNING", text); }

void log_pass::put(const char* data, std::size_t n) {
    std::string out;
    out.reserve(n + n / 16);
    for (std::size_t i = 0; i < n; ++i) {
        if (data[i] == '\n' && last_ != '\r') out += '\r';
        out += data[i];
        last_ = data[i];
    }
    if (!out.empty()) wrote_ = true;
    write_log(out);
}

void log_pass::finish() {
    if (wrote_ && last_ != '\n') put("\n", 1);
}

}  // namespace kvtool
