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
