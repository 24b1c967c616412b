// Host and DOS paths as kvzip and kvunzip build them.
#pragma once

#include <string>

namespace kvtool {

// `path` made absolute against the working directory.
std::string absolute(const std::string& path);
// Split a host path at its last "/".
void split_path(const std::string& path, std::string& dir, std::string& name);
// A DOS path for `name` inside DOS directory `dir`.
std::string dos_join(const std::string& dir, const std::string& name);

}  // namespace kvtool
