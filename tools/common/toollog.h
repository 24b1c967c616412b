// The log lines of kvzip and kvunzip.
//
// Standard output is the calling program's log, a DOS text file: every line
// written here ends in "\r\n", goes out unbuffered, and names files by their
// DOS texts, never by host paths, so that a whole log can be compared byte
// for byte.
#pragma once

#include <cstddef>
#include <string>

namespace kvtool {

// The tool's name for its reports ("KVZIP").
void log_as(const char* log_name);

// One log line: `text` and "\r\n".
void log_line(const std::string& text);
// Whether any write to the log failed (disk full, I/O error).  A tool whose
// lines were lost has not done its job as the caller can see it: its exit
// code says so (`log_status`).
bool log_lost();
// `rc`, or exit_failed (1) for a success whose log lines were lost.
int log_status(int rc);
// "NAME: ERROR: text" in the log.  Never on standard error: that is the
// caller's console.
void log_error(const std::string& text);
// "NAME: WARNING: text" in the log: something went wrong that leaves the
// result intact.
void log_warning(const std::string& text);

// Passes a child's output into the log, line feeds turned into "\r\n".
class log_pass {
public:
    void put(const char* data, std::size_t n);
    // End an unfinished last line, so that the next log line starts afresh.
    void finish();

private:
    bool wrote_ = false;
    char last_ = '\n';
};

}  // namespace kvtool
