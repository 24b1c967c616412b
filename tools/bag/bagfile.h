// A bag on the disk as the bag check reads it (src/bagcheck.h): the tools'
// one ZIP reader, for kvunzip's extraction and kvzip's read-back alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bagcheck.h"

namespace kvtool {

// Reads a bag through a descriptor it owns.
class bag_file : public bag::source {
public:
    bag_file() = default;
    bag_file(const bag_file&) = delete;
    bag_file& operator=(const bag_file&) = delete;
    ~bag_file() override;

    // Opens the regular file at `path` to read; false with errno otherwise
    // (ENOENT, or EISDIR for anything but a regular file).
    bool open(const std::string& path);
    long read_at(std::uint64_t off, unsigned char* buf, std::size_t n) override;
    long long size() override;
    int fd() const { return fd_; }
    int error = 0;  // errno of the last failed read

private:
    int fd_ = -1;
};

// What a verdict other than whole means, for a message: "damaged", "not a
// ZIP archive", "cannot read it: <reason>".
std::string verdict_text(const bag::verdict& v, const bag_file& f);

}  // namespace kvtool
