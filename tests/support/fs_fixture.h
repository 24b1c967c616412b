// The fixture of the tests of the DOS file system on the host and of the
// bag-safety protocol over it: a temporary tree as drive C:.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/dos/dosfs.h"
#include "host/host.h"
#include "testutil.h"

namespace fs = std::filesystem;

// A temporary tree standing for drive C:, the working directory at its root,
// every other KVOX_DRIVE_* variable cleared for the test and put back after.
class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_cwd_ = fs::current_path();
        root_ = fs::canonical(tmp_.path).string();
        for (char d = 'A'; d <= 'Z'; ++d) {
            const std::string var = drive_var(d);
            if (const char* v = std::getenv(var.c_str())) saved_env_.emplace_back(var, v);
            unsetenv(var.c_str());
        }
        setenv("KVOX_DRIVE_C", root_.c_str(), 1);
        ASSERT_EQ(chdir(root_.c_str()), 0);
        host::dos::reset_drives();
    }

    void TearDown() override {
        fs::current_path(saved_cwd_);
        for (char d = 'A'; d <= 'Z'; ++d) unsetenv(drive_var(d).c_str());
        for (const auto& [var, value] : saved_env_) setenv(var.c_str(), value.c_str(), 1);
        host::dos::reset_drives();
    }

    static std::string drive_var(char d) { return std::string("KVOX_DRIVE_") + d; }

    std::string at(const std::string& rel) const { return root_ + "/" + rel; }

    void write(const std::string& rel, const std::string& text,
               fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
        kvtest::write_file(at(rel), text);
        fs::permissions(at(rel), mode);
    }

    void dir(const std::string& rel) { fs::create_directories(at(rel)); }

    void link(const std::string& target, const std::string& rel) {
        fs::create_symlink(target, at(rel));
    }

    void fifo(const std::string& rel) { ASSERT_EQ(mkfifo(at(rel).c_str(), 0644), 0); }

    bool there(const std::string& rel) const { return fs::exists(fs::symlink_status(at(rel))); }

    // The host path, relative to the tree, that a DOS path maps onto.
    std::optional<std::string> mapped(const char* dos, bool allow_new = true) const {
        std::string h;
        if (!host::dos::map_path(dos, h, allow_new)) return std::nullopt;
        if (h == root_) return std::string();
        if (h.rfind(root_ + "/", 0) != 0) return "outside:" + h;
        return h.substr(root_.size() + 1);
    }

    // The names a search yields, each special entry marked "NAME!"; the
    // search must end with no_more_files.
    static std::vector<std::string> search(const char* pattern, int attrib = 0) {
        std::vector<std::string> names;
        host::ffblk blk;
        for (int r = host::findfirst(pattern, &blk, attrib); r == 0; r = host::findnext(&blk))
            names.push_back(std::string(blk.ff_name) +
                            (blk.ff_attrib == host::fa_special ? "!" : ""));
        EXPECT_EQ(blk.ff_error, host::no_more_files) << pattern;
        return names;
    }

    static std::string read_all(const char* dos) {
        const int h = host::open_read(dos);
        if (h < 0) return "<not opened>";
        std::string text;
        char buf[64];
        int n;
        while ((n = host::read(h, buf, sizeof buf)) > 0) text.append(buf, n);
        host::close(h);
        return text;
    }

    std::string root_;

private:
    kvtest::temp_dir tmp_;  // removed after TearDown
    fs::path saved_cwd_;
    std::vector<std::pair<std::string, std::string>> saved_env_;
};

using strings = std::vector<std::string>;
const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read;
