// Small services every part of the system writes through: writing a whole
// buffer to a descriptor, the programs' answer to --version, and
// printf-style formatting into a string.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <optional>
#include <string>

namespace io {

// Writes all `n` bytes, through interrupted and partial writes, waiting
// when a non-blocking descriptor is full.  False when the descriptor takes
// no more: what was not written is lost, and the caller decides whether
// that matters.
bool write_all(int fd, const void* data, std::size_t n);
inline bool write_all(int fd, const std::string& s) { return write_all(fd, s.data(), s.size()); }

// "--version" as a program's first argument, as GNU tools take it.
bool asks_version(int argc, char** argv);
// The answer to it, before the program does anything else: "NAME VERSION"
// on standard output.  The exit status: 0, or 1 when the line could not be
// written.
int print_version(const char* name);

// `fmt` formatted with `ap`, of any length; none on a format error.  `ap`
// is left for the caller to end.
std::optional<std::string> vformat(const char* fmt, va_list ap);

}  // namespace io
