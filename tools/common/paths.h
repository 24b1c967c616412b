// Host and DOS paths as kvzip and kvunzip build them, and the names a host
// directory holds.
#pragma once

#include <string>
#include <vector>

namespace kvtool {

// `path` made absolute against the working directory.
std::string absolute(const std::string& path);
// Split a host path at its last "/".
void split_path(const std::string& path, std::string& dir, std::string& name);
// A DOS path for `name` inside DOS directory `dir`.
std::string dos_join(const std::string& dir, const std::string& name);

// The names in the directory `fd` is open on, but "." and "..", read
// through a copy of it, from the start; false with errno when it cannot be
// read to its end.
bool names_in(int fd, std::vector<std::string>& names);

}  // namespace kvtool
