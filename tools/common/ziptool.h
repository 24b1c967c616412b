// Shared code of kvzip and kvunzip, our stand-ins for the DOS packer and
// unpacker: setting up the process, options, a step's failure and counts.
// Their log lines are in toollog.h, their paths in paths.h, their runs of
// Info-ZIP's unzip in toolrun.h, which all come with this header, the one a
// tool includes; their scratch directories are in scratch.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/toollog.h"
#include "common/toolrun.h"

namespace kvtool {

// Exit codes of both tools.
enum exit_code : int {
    exit_ok = 0,          // everything done and verified
    exit_failed = 1,      // a bag refused, or a step that failed
    exit_usage = 2,       // wrong arguments
    exit_no_program = 3,  // zip or unzip could not be run
};

// ----------------------------------------------------------------- set-up

// Set up the process for a tool: the tool's name for its log lines
// ("KVZIP"); standard descriptors that are closed are opened on /dev/null,
// so that no pipe or file of ours lands on them.
void start_tool(const char* log_name);

// "/o" or "/O" for letter 'o'.
bool is_option(const char* arg, char letter);

// ---------------------------------------------------------------- helpers

// A step's failure: `text` in `*err`, and false to return.
bool fail(std::string* err, const std::string& text);
// A failure's log line, at the level that decides the exit code, and the
// exit code it makes.
int failed(const std::string& err, int rc = exit_failed);

// A text of one count: "1 file", "2 files".
std::string files(std::size_t n);

}  // namespace kvtool
