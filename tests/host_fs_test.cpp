// The DOS file system on the host: drives, path mapping, names and
// wildcards, directory search, files, kept bags, work places, text files.
// The bag-safety protocol over it: safekeep_test.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.h"
#include "host/dos/dosfs.h"
#include "fs_fixture.h"
#include "host/host.h"

namespace fs = std::filesystem;
using host::place;

namespace {

// ------------------------------------------------------------ names, wildcards

struct wild_case {
    const char* pattern;
    const char* name;
    bool match;
};

class WildMatch : public ::testing::TestWithParam<wild_case> {};

TEST_P(WildMatch, FollowsDosFields) {
    const wild_case& c = GetParam();
    EXPECT_EQ(host::dos::wild_match(c.pattern, c.name), c.match)
        << c.pattern << " against " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WildMatch,
    ::testing::Values(
        wild_case{"b0*.*", "B0001.ZIP", true}, wild_case{"b0*.*", "B0", true},
        wild_case{"b0*.*", "B0001", true}, wild_case{"b0*.*", "XB0.ZIP", false},
        wild_case{"*.*", "README", true}, wild_case{"*", "README", true},
        wild_case{"*", "README.TXT", false}, wild_case{"*.", "README", true},
        wild_case{"*.", "README.TXT", false}, wild_case{"TEST?", "TEST", true},
        wild_case{"TEST?", "TESTS", true}, wild_case{"TEST?", "TESTER", false},
        wild_case{"*Y*", "TEST", true}, wild_case{"*Y*", "TEST.EXE", false},
        wild_case{"A*Z.TXT", "ABC.TXT", true}, wild_case{"B0001.", "B0001", true},
        wild_case{"B0001.", "B0001.ZIP", false}, wild_case{"*.Z", "B0001.ZIP", false},
        wild_case{"*.Z*", "B0001.ZIP", true}, wild_case{"LONGFILENAME.TXT", "LONGFILE.TXT", true},
        wild_case{"LONGFILE.TXTX", "LONGFILE.TXT", true},
        // "?" also takes the padding blank, but a blank never takes a letter.
        wild_case{"????????.???", "A", true}, wild_case{"A?.?", "A.B", true},
        wild_case{"AB", "A", false}, wild_case{"A", "AB", false},
        // Case is ignored on both sides.
        wild_case{"readme.txt", "ReadMe.TXT", true}, wild_case{"B0*.ZIP", "b0001.zip", true},
        // A "*" in mid-field ends it; what follows in that field is ignored.
        wild_case{"B*X.ZIP", "BOGUS.ZIP", true}, wild_case{"*.Z*Q", "A.ZIP", true},
        wild_case{"?B*", "AB", true}, wild_case{"?B*", "BA", false},
        // A host name no directory entry could hold is never cut into a match.
        wild_case{"b0*.zip", "B0001.ZIPX", false}, wild_case{"*.*", "LONGFILENAME.TXT", false},
        wild_case{"*.*", ".", false}, wild_case{"*.*", ".hidden", false},
        wild_case{"*.*", "B0001.", false}, wild_case{"", "A", false}),
    [](const auto& i) {
        return kvtest::case_name(i.param.pattern) + "_on_" + kvtest::case_name(i.param.name);
    });

struct name_case {
    const char* name;
    bool valid;
};

class ValidName : public ::testing::TestWithParam<name_case> {};

TEST_P(ValidName, IsDos83) {
    EXPECT_EQ(host::dos::valid_name(GetParam().name), GetParam().valid) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValidName,
    ::testing::Values(name_case{"B0001.ZIP", true}, name_case{"readme", true}, name_case{"A", true},
                      name_case{"ABCDEFGH.IJK", true}, name_case{"KVOXWRK.$$$", true},
                      name_case{"!#$%&'()", true}, name_case{"-@^_`{}~.A1", true},
                      name_case{"ABCDEFGHI", false}, name_case{"A.ABCD", false},
                      name_case{"A.", false}, name_case{".", false}, name_case{"..", false},
                      name_case{".A", false}, name_case{"", false}, name_case{"A.B.C", false},
                      name_case{"A B", false}, name_case{"A\"B", false}, name_case{"A*", false},
                      name_case{"A+B", false}, name_case{"A,B", false}, name_case{"A/B", false},
                      name_case{"A:B", false}, name_case{"A;B", false}, name_case{"A<B", false},
                      name_case{"A=B", false}, name_case{"A>B", false}, name_case{"A?", false},
                      name_case{"A[B", false}, name_case{"A\\B", false}, name_case{"A]B", false},
                      name_case{"A|B", false}, name_case{"A\tB", false},
                      name_case{"\xC4RGER", false}),
    [](const auto& i) { return kvtest::case_name(i.param.name); });

// ----------------------------------------------------------- drives and paths

TEST_F(FsTest, MapsEachComponentIgnoringCase) {
    dir("Mail/Sub");
    dir("Mail/OUT");
    write("Mail/Sub/File.Txt", "x");
    struct row {
        const char* dos;
        std::optional<std::string> host;
    };
    const row rows[] = {
        {"C:\\MAIL\\SUB\\FILE.TXT", "Mail/Sub/File.Txt"},
        {"c:/mail/sub/file.txt", "Mail/Sub/File.Txt"},
        {"mail\\\\sub//\\file.txt", "Mail/Sub/File.Txt"},
        {"\\Mail\\Sub\\", "Mail/Sub"},
        {"C:", ""},
        {"\\", ""},
        {"C:\\..\\..\\MAIL", "Mail"},
        {"Mail\\Sub\\..\\..\\..\\MAIL\\.\\SUB", "Mail/Sub"},
        {"Mail\\out\\..\\..\\..", ""},
        // A missing last component is made as written; nothing else may be missing.
        {"MAIL\\New.Txt", "Mail/New.Txt"},
        {"mail\\NEWDIR\\X", std::nullopt},
        {"Mail\\Sub\\File.Txt\\X", std::nullopt},
        {"Q:\\X", std::nullopt},
    };
    for (const row& r : rows) EXPECT_EQ(mapped(r.dos), r.host) << r.dos;

    EXPECT_EQ(mapped("MAIL\\New.Txt", false), std::nullopt);
    EXPECT_EQ(mapped("MAIL\\SUB\\FILE.TXT", false), "Mail/Sub/File.Txt");
}

TEST_F(FsTest, ExactSpellingWinsOverOtherCase) {
    // Another spelling is found by reading a small directory, and by trying
    // each spelling of a short name in a large one: both must settle alike.
    dir("FEW");
    dir("MANY");
    for (int i = 0; i < 300; ++i) write("MANY/N" + std::to_string(1000000 + i), "");
    for (const char* name : {"FEW/readme.txt", "FEW/README.TXT", "FEW/mixed.TXT", "MANY/b1.z",
                             "MANY/B1.z", "MANY/b2.z"})
        write(name, name);
    struct row {
        const char* dos;
        std::optional<std::string> host;
    };
    const row rows[] = {
        {"FEW\\readme.txt", "FEW/readme.txt"}, {"FEW\\README.TXT", "FEW/README.TXT"},
        {"FEW\\ReadMe.Txt", "FEW/README.TXT"}, {"FEW\\MIXED.txt", "FEW/mixed.TXT"},
        {"few\\NONE.TXT", std::nullopt},       {"MANY\\b1.z", "MANY/b1.z"},
        {"MANY\\b1.Z", "MANY/B1.z"},           {"MANY\\B2.Z", "MANY/b2.z"},
        {"MANY\\C1.Z", std::nullopt},
    };
    for (const row& r : rows) EXPECT_EQ(mapped(r.dos, false), r.host) << r.dos;

    // Each name a search yields opens that very file.
    const strings names = search("FEW\\*.*");
    ASSERT_EQ(names, (strings{"mixed.TXT", "README.TXT", "readme.txt"}));
    for (const std::string& name : names)
        EXPECT_EQ(read_all(("C:\\FEW\\" + name).c_str()), "FEW/" + name) << name;
}

TEST_F(FsTest, DriveCIsTheWorkingDirectoryWhenNotMapped) {
    dir("work/other");
    unsetenv("KVOX_DRIVE_C");
    ASSERT_EQ(chdir(at("work").c_str()), 0);
    host::dos::reset_drives();
    EXPECT_EQ(host::dos::drive_root('c'), at("work"));
    EXPECT_EQ(host::dos::current_drive(), 'C');
    EXPECT_EQ(mapped("x"), "work/x");
    EXPECT_EQ(mapped("\\x"), "work/x");
    // The table is read once: the working directory at start stays C:.
    ASSERT_EQ(chdir(at("work/other").c_str()), 0);
    EXPECT_EQ(host::dos::drive_root('C'), at("work"));
}

TEST_F(FsTest, CurrentDriveIsTheDeepestMappingHoldingTheWorkingDirectory) {
    dir("a/b/c");
    dir("z");
    link("a", "alink");  // mapped through a link: compared by real path
    setenv("KVOX_DRIVE_E", at("alink").c_str(), 1);
    setenv("KVOX_DRIVE_D", at("z").c_str(), 1);
    ASSERT_EQ(chdir(at("a/b/c").c_str()), 0);
    host::dos::reset_drives();

    EXPECT_EQ(host::dos::current_drive(), 'E');
    EXPECT_EQ(host::dos::drive_root('E'), at("a"));
    struct row {
        const char* dos;
        const char* host;
    };
    const row rows[] = {
        {"x", "a/b/c/x"},
        {"E:x", "a/b/c/x"},
        {"\\x", "a/x"},
        {"..\\x", "a/b/x"},
        {"..\\..\\..\\..\\x", "a/x"},
        {"C:x", "x"},
        {"C:\\x", "x"},
        {"d:x", "z/x"},
        {"D:..\\x", "z/x"},
    };
    for (const row& r : rows) EXPECT_EQ(mapped(r.dos), r.host) << r.dos;
}

TEST_F(FsTest, WorkingDirectoryOutsideEveryDriveLeavesCAtItsRoot) {
    dir("c");
    setenv("KVOX_DRIVE_C", at("c").c_str(), 1);
    host::dos::reset_drives();
    EXPECT_EQ(host::dos::current_drive(), 'C');
    EXPECT_EQ(mapped("x"), "c/x");
}

TEST_F(FsTest, UnmappedDriveFindsNothing) {
    setenv("KVOX_DRIVE_D", at("missing").c_str(), 1);
    host::dos::reset_drives();
    EXPECT_EQ(host::dos::drive_root('Q'), "");
    EXPECT_EQ(host::dos::drive_root('D'), "");
    EXPECT_EQ(mapped("Q:\\"), std::nullopt);
    EXPECT_EQ(mapped("D:X"), std::nullopt);
    EXPECT_EQ(host::open_read("Q:\\X"), -1);
}

TEST_F(FsTest, MapParentSplitsOffTheLastComponentAsWritten) {
    dir("Mail");
    std::string host_dir, last;
    ASSERT_TRUE(host::dos::map_parent("C:\\MAIL\\b0*.*", host_dir, last));
    EXPECT_EQ(host_dir, at("Mail"));
    EXPECT_EQ(last, "b0*.*");
    EXPECT_FALSE(host::dos::map_parent("C:\\NODIR\\b0*.*", host_dir, last));
    EXPECT_FALSE(host::dos::map_parent("Q:\\X", host_dir, last));
}

using FsDeathTest = FsTest;

// The exact spelling must cost one lstat and no directory read, so it is
// found in a directory that may be passed through but not read.  Runs
// unprivileged, in a child.
TEST_F(FsDeathTest, ExactSpellingNeedsNoDirectoryRead) {
    dir("Locked");
    write("Locked/Exact.Txt", "x");
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
    fs::permissions(at("Locked"), fs::perms::owner_write | fs::perms::owner_exec |
                                      fs::perms::group_exec | fs::perms::others_exec);
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
            if (opendir(at("Locked").c_str()) != nullptr) std::_Exit(2);
            std::string h;
            std::_Exit(host::dos::map_path("C:\\Locked\\Exact.Txt", h, false) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    fs::permissions(at("Locked"), fs::perms::owner_all);
}

// ----------------------------------------------------------- directory search

// The search after hidden_entries starts from its listing when the directory
// is as it was: it finds the names in a directory it may no longer read.
// Any change made since (here a new file), and any search after that one,
// reads the directory afresh, which fails there.  Needs root, to read the
// directory first and then lose the right to.
TEST_F(FsDeathTest, TheSearchAfterTheHiddenEntriesStartsFromTheirListing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    dir("M");
    for (const char* name : {"M/B0002.ZIP", "M/B0001.ZIP", "M/G0001.ZIP", "M/.kvkeep.X"})
        write(name, "");
    fifo("M/B0003.ZIP");
    fs::permissions(root_, fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(at("M"), fs::perms::owner_all | fs::perms::others_exec);
    usleep(20000);  // the directory's stamp behind the clock
    for (const bool changed : {false, true}) {
        EXPECT_EXIT(
            {
                const auto hidden = host::hidden_entries("C:\\M");
                if (hidden.size() != 1 || hidden[0].name != ".kvkeep.X") std::_Exit(4);
                if (changed) ::close(::open(at("M/B0004.ZIP").c_str(), O_CREAT | O_WRONLY, 0644));
                if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(3);
                if (opendir(at("M").c_str()) != nullptr) std::_Exit(2);
                host::ffblk blk;
                std::string got;
                int r = host::findfirst("C:\\M\\b0*.*", &blk, host::fa_special);
                for (; r == 0; r = host::findnext(&blk))
                    got += std::string(blk.ff_name) + (blk.ff_attrib ? "! " : " ");
                if (changed) std::_Exit(r == -1 && blk.ff_error == host::access_denied ? 0 : 5);
                if (got != "B0001.ZIP B0002.ZIP B0003.ZIP! ") std::_Exit(6);
                // Once only: the G bags' search reads afresh.
                r = host::findfirst("C:\\M\\g0*.*", &blk, 0);
                std::_Exit(r == -1 && blk.ff_error == host::access_denied ? 0 : 7);
            },
            ::testing::ExitedWithCode(0), "")
            << (changed ? "changed" : "unchanged");
    }
    fs::permissions(at("M"), fs::perms::owner_all);
}

TEST_F(FsTest, SearchYieldsNamesInOrderIgnoringCase) {
    for (const char* name : {"c", "x.txt", "_U", "b0002.zip", "B0001.ZIP", "A", "X.TXT", "b"})
        write(name, "");
    EXPECT_EQ(search("*.*"),
              (strings{"A", "b", "B0001.ZIP", "b0002.zip", "c", "X.TXT", "x.txt", "_U"}));
    EXPECT_EQ(search("b0*.*"), (strings{"B0001.ZIP", "b0002.zip"}));
}

// The order of many names of every character a DOS name may hold, as a
// plain comparison ignoring case gives it: the characters either side of
// the letters ('@', '[' to '`', '{' to '~'), names that differ only in
// case or only in their last characters, and names that begin another.
TEST_F(FsTest, SearchOrderOfEveryDosCharacter) {
    const std::string chars = "ABCXYZabcxyz0189!#$%&'()-@^_`{}~";
    std::uint64_t seed = 20261225;
    auto next = [&](std::size_t n) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::size_t>(seed >> 33) % n;
    };
    std::vector<std::string> names;
    for (int i = 0; names.size() < 400 && i < 4000; ++i) {
        std::string name;
        for (std::size_t k = 0, n = 1 + next(8); k < n; ++k) name += chars[next(chars.size())];
        if (next(3) > 0) {
            name += '.';
            for (std::size_t k = 0, n = 1 + next(3); k < n; ++k) name += chars[next(chars.size())];
        }
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
        // The same name in the other case, and one that it begins.
        if (i % 7 == 0)
            names.push_back(host::ascii_upper(name) == name ? name + "a" : host::ascii_upper(name));
        if (i % 11 == 0 && name.size() > 1 && name.back() != '.')
            names.push_back(name.substr(0, name.size() - 1));
    }
    // Eight characters alike but for case, told apart only past them.
    for (const char* name : {"ABCDEFGH.X", "abcdefgh.A", "AbCdEfGh.~", "abcdefgH", "ABCDEFGH.{",
                             "abcdefgh.`", "ABCDEFG_.Z"})
        names.push_back(name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    names.erase(
        std::remove_if(names.begin(), names.end(),
                       [](const std::string& n) { return !host::dos::valid_name(n.c_str()); }),
        names.end());
    for (const std::string& name : names) write(name, "");
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const std::string ua = host::ascii_upper(a), ub = host::ascii_upper(b);
        return ua != ub ? ua < ub : a < b;
    });
    EXPECT_EQ(search("*.*"), names);
}

TEST_F(FsTest, SearchYieldsOnlyRegularFilesWithDosNames) {
    dir("M/B0DIR");
    write("M/B0001.ZIP", "");
    write("M/B0002.ZIP", "", read_only);
    write("outside", "");
    link("../outside", "M/B0LINK.ZIP");
    link("B0DIR", "M/B0DLINK");
    write("M/.B0HID", "");
    write("M/B0001.ZIPX", "");
    write("M/B0 X.ZIP", "");
    write("M/b0longname.zip", "");
    fifo("M/B0FIFO");
    EXPECT_EQ(search("M\\*.*"), (strings{"B0001.ZIP", "B0002.ZIP"}));
    // Asked for, directories come too, and links and FIFOs with fa_special.
    EXPECT_EQ(search("M\\*.*", 0x10), (strings{"B0001.ZIP", "B0002.ZIP", "B0DIR"}));
    EXPECT_EQ(search("M\\*.*", 0x40),
              (strings{"B0001.ZIP", "B0002.ZIP", "B0DLINK!", "B0FIFO!", "B0LINK.ZIP!"}));
    EXPECT_EQ(search("M\\*.*", 0x50),
              (strings{"B0001.ZIP", "B0002.ZIP", "B0DIR", "B0DLINK!", "B0FIFO!", "B0LINK.ZIP!"}));
    if (geteuid() == 0) {  // only root makes device nodes
        ASSERT_EQ(mknod(at("M/B0DEV").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
        EXPECT_EQ(search("M\\B0DEV", 0x40), strings{"B0DEV!"});
        EXPECT_EQ(search("M\\B0DEV"), strings{});
    }
}

TEST_F(FsTest, SearchesNest) {
    for (const char* name : {"O1", "O2", "O3"}) write(name, "");
    strings outer, inner;
    host::ffblk out;
    for (int r = host::findfirst("*.*", &out, 0); r == 0; r = host::findnext(&out)) {
        outer.emplace_back(out.ff_name);
        const strings again = search("C:\\*.*");
        inner.insert(inner.end(), again.begin(), again.end());
    }
    EXPECT_EQ(outer, (strings{"O1", "O2", "O3"}));
    EXPECT_EQ(inner, (strings{"O1", "O2", "O3", "O1", "O2", "O3", "O1", "O2", "O3"}));
}

TEST_F(FsTest, SearchReadsItsDirectoryOnceWhenItStarts) {
    for (const char* name : {"B1", "B2", "B3", "B4"}) write(name, "");
    strings got;
    host::ffblk blk;
    ASSERT_EQ(host::findfirst("B*", &blk, 0), 0);
    got.emplace_back(blk.ff_name);
    // The bag just found is made again; one further on goes; two new appear.
    ASSERT_EQ(host::delete_file("B1"), 0);
    write("B1", "new");
    ASSERT_EQ(host::delete_file("B3"), 0);
    write("B0", "");
    write("B5", "");
    while (host::findnext(&blk) == 0) got.emplace_back(blk.ff_name);
    // The snapshot still holds B3: it is yielded, and opening it then fails.
    EXPECT_EQ(got, (strings{"B1", "B2", "B3", "B4"}));
    EXPECT_EQ(host::open_read("B3"), -1);
    EXPECT_EQ(host::findnext(&blk), -1);
}

// A search that finds nothing, or comes to its end, says no_more_files; one
// that could not list its directory says why, and yields nothing.
TEST_F(FsTest, SearchTellsTheEndOfTheListFromAFailure) {
    write("B1", "");
    dir("LOCKED");
    write("LOCKED/B2", "");
    fs::permissions(at("LOCKED"), fs::perms::none);
    struct end_case {
        const char* pattern;
        int error;
    };
    std::vector<end_case> cases = {
        {"X*.*", host::no_more_files},
        {"NODIR\\*.*", host::path_not_found},
        {"B1\\*.*", host::path_not_found},
        {"Q:\\*.*", host::path_not_found},
    };
    if (geteuid() != 0)  // root may list any directory
        cases.push_back({"LOCKED\\*.*", host::access_denied});
    for (const end_case& c : cases) {
        host::ffblk blk;
        EXPECT_EQ(host::findfirst(c.pattern, &blk, 0), -1) << c.pattern;
        EXPECT_EQ(blk.ff_error, c.error) << c.pattern;
        EXPECT_EQ(host::findnext(&blk), -1) << c.pattern;
        EXPECT_EQ(blk.ff_error, host::no_more_files) << c.pattern;
    }
    host::ffblk blk;
    ASSERT_EQ(host::findfirst("B*", &blk, 0), 0);
    EXPECT_EQ(blk.ff_error, host::search_ok);
    EXPECT_EQ(host::findnext(&blk), -1);
    EXPECT_EQ(blk.ff_error, host::no_more_files);
    host::ffblk fresh;
    EXPECT_EQ(host::findnext(&fresh), -1);
    EXPECT_EQ(fresh.ff_error, host::no_more_files);
    // The test builds' seam: a search given that pattern, in any case,
    // fails as a directory that cannot be read; others go on.
    ::setenv("KVOX_SEAM_SEARCH", "C:\\b*", 1);
    EXPECT_EQ(host::findfirst("c:\\B*", &blk, 0), -1);
    EXPECT_EQ(blk.ff_error, host::read_fault);
    EXPECT_EQ(search("B*"), strings{"B1"});
    ::unsetenv("KVOX_SEAM_SEARCH");
    fs::permissions(at("LOCKED"), fs::perms::owner_all);
}

// A search that asks for directories too looks each name up and fills the
// rest of the record; one for files only leaves it, as nothing reads it.
TEST_F(FsTest, SearchForDirectoriesTooFillsSizeAttributeAndStamp) {
    write("RO.TXT", "12345", read_only);
    write("RW.TXT", "");
    write("OLD.TXT", "");
    struct tm tm {};
    tm.tm_year = 94;
    tm.tm_mon = 0;
    tm.tm_mday = 3;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 8;
    tm.tm_isdst = -1;
    const timeval stamp[2] = {{mktime(&tm), 0}, {mktime(&tm), 0}};
    ASSERT_EQ(utimes(at("RO.TXT").c_str(), stamp), 0);
    const timeval epoch[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(utimes(at("OLD.TXT").c_str(), epoch), 0);

    host::ffblk blk;
    ASSERT_EQ(host::findfirst("ro.txt", &blk, 0x10), 0);
    EXPECT_EQ(blk.ff_attrib, 0x01);
    EXPECT_EQ(blk.ff_fsize, 5);
    EXPECT_EQ(blk.ff_fdate, (14 << 9) | (1 << 5) | 3);
    EXPECT_EQ(blk.ff_ftime, (9 << 11) | (5 << 5) | 4);
    ASSERT_EQ(host::findfirst("RW.TXT", &blk, 0x10), 0);
    EXPECT_EQ(blk.ff_attrib, 0x20);
    // Before 1980 DOS has no date: the earliest one stands in.
    ASSERT_EQ(host::findfirst("OLD.TXT", &blk, 0x10), 0);
    EXPECT_EQ(blk.ff_fdate, (0 << 9) | (1 << 5) | 1);
    EXPECT_EQ(blk.ff_ftime, 0);
}

// ----------------------------------------------------------------------- files

TEST_F(FsTest, OpenReadReadsRegularFilesOnly) {
    write("DATA.BIN", "hello world");
    dir("SUB");
    fifo("PIPE");
    const int h = host::open_read("data.bin");
    ASSERT_GE(h, 0);
    char buf[32];
    EXPECT_EQ(host::read(h, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(host::read(h, buf, sizeof buf), 6);
    EXPECT_EQ(host::read(h, buf, sizeof buf), 0);
    EXPECT_EQ(host::close(h), 0);
    EXPECT_EQ(host::read(h, buf, sizeof buf), -1);
    EXPECT_EQ(host::open_read("SUB"), -1);
    EXPECT_EQ(host::open_read("PIPE"), -1);
    EXPECT_EQ(host::open_read("NONE.BIN"), -1);
}

// What a search yielded as a bag may have been replaced since: whatever
// stands there, it is read only when it is a file, and nothing holds the
// run (a FIFO has no writer here).
TEST_F(FsTest, OpenBagReadsOnlyAFileWhateverStandsThereNow) {
    write("DATA.BIN", "PK\3\4 a bag");
    dir("SUB");
    fifo("PIPE");
    link("DATA.BIN", "LINK");
    link("SUB", "DLINK");
    struct bag_case {
        const char* name;
        bool opens, reads;
    };
    for (const bag_case& c : {bag_case{"data.bin", true, true}, bag_case{"LINK", false, false},
                              bag_case{"DLINK", false, false}, bag_case{"PIPE", true, false},
                              bag_case{"SUB", true, false}, bag_case{"NONE.BIN", false, false}}) {
        const int h = host::open_bag(c.name);
        EXPECT_EQ(h >= 0, c.opens) << c.name;
        if (h < 0) continue;
        char buf[16];
        EXPECT_EQ(host::read_at(h, 0, buf, sizeof buf), c.reads ? 10 : -1) << c.name;
        host::close(h);
    }
}

// The header check reads pieces of a bag wherever they lie, and its length.
TEST_F(FsTest, ReadAtReadsFromAnOffsetAndLeavesThePositionAlone) {
    write("DATA.BIN", "hello world");
    const int h = host::open_read("DATA.BIN");
    ASSERT_GE(h, 0);
    char buf[32];
    EXPECT_EQ(host::filelength(h), 11);
    EXPECT_EQ(host::read_at(h, 6, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "wor");
    EXPECT_EQ(host::read_at(h, 6, buf, sizeof buf), 5);  // to the end
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(host::read_at(h, 11, buf, sizeof buf), 0);
    EXPECT_EQ(host::read_at(h, 500, buf, sizeof buf), 0);
    EXPECT_EQ(host::read_at(h, -1, buf, sizeof buf), -1);
    EXPECT_EQ(host::read(h, buf, 5), 5);  // the position is still the start
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(host::close(h), 0);
    EXPECT_EQ(host::read_at(h, 0, buf, sizeof buf), -1);
    EXPECT_EQ(host::filelength(h), -1);
}

TEST_F(FsTest, DeleteFileRefusesReadOnlyFilesDirectoriesAndFifos) {
    write("PLAIN.TXT", "");
    write("LOCKED.TXT", "", read_only);
    write("TARGET.TXT", "", read_only);
    link("TARGET.TXT", "LINK.TXT");
    dir("SUB");
    fifo("PIPE");
    struct row {
        const char* dos;
        int result;
        const char* rel;  // what must be gone (result 0) or still there
    };
    const row rows[] = {
        {"plain.txt", 0, "PLAIN.TXT"}, {"LOCKED.TXT", -1, "LOCKED.TXT"}, {"SUB", -1, "SUB"},
        {"NONE.TXT", -1, "NONE.TXT"},  {"LINK.TXT", 0, "LINK.TXT"},      {"PIPE", -1, "PIPE"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(host::delete_file(r.dos), r.result) << r.dos;
        if (r.result == 0) {
            EXPECT_FALSE(there(r.rel)) << r.dos;
        }
    }
    EXPECT_TRUE(there("LOCKED.TXT"));
    EXPECT_TRUE(there("SUB"));
    EXPECT_TRUE(there("PIPE"));        // no file DOS could delete
    EXPECT_TRUE(there("TARGET.TXT"));  // a link goes, never what it points to

    EXPECT_EQ(host::is_read_only("locked.txt"), 1);
    EXPECT_EQ(host::is_read_only("TARGET.TXT"), 1);
    write("RW.TXT", "");
    EXPECT_EQ(host::is_read_only("RW.TXT"), 0);
    EXPECT_EQ(host::is_read_only("NONE.TXT"), 0);
}

TEST_F(FsTest, MakeDirFailsWhenAnythingOfThatNameExists) {
    write("FILE.TXT", "");
    EXPECT_EQ(host::make_dir("\\KvoxWrk.$$$"), 0);
    EXPECT_TRUE(fs::is_directory(at("KvoxWrk.$$$")));
    EXPECT_EQ(host::make_dir("\\KvoxWrk.$$$"), -1);
    EXPECT_EQ(host::make_dir("KVOXWRK.$$$"), -1);
    EXPECT_EQ(host::make_dir("file.txt"), -1);
    EXPECT_EQ(host::make_dir("NODIR\\NEW"), -1);
    EXPECT_EQ(host::make_dir("C:\\"), -1);
}

TEST_F(FsTest, RemoveDirRemovesOnlyEmptyRealDirectoriesNotInUse) {
    dir("EMPTY");
    dir("FULL");
    write("FULL/A", "");
    dir("LINKED");
    link("LINKED", "DIRLINK");
    write("FILE.TXT", "");
    dir("d");
    dir("cwd");
    setenv("KVOX_DRIVE_D", at("d").c_str(), 1);
    ASSERT_EQ(chdir(at("cwd").c_str()), 0);
    host::dos::reset_drives();

    EXPECT_EQ(host::remove_dir("\\empty"), 0);
    EXPECT_FALSE(there("EMPTY"));
    struct row {
        const char* dos;
        const char* stays;
    };
    const row refused[] = {
        {"\\NONE", "FULL"},         {"\\FULL", "FULL/A"}, {"\\DIRLINK", "DIRLINK"},
        {"\\FILE.TXT", "FILE.TXT"}, {"D:\\", "d"},        {"C:\\CWD", "cwd"},
    };
    for (const row& r : refused) {
        EXPECT_EQ(host::remove_dir(r.dos), -1) << r.dos;
        EXPECT_TRUE(there(r.stays)) << r.dos;
    }
    EXPECT_TRUE(there("LINKED"));
}

TEST_F(FsTest, EnvNamesAreExact) {
    setenv("KVOX_FS_PROBE", "value", 1);
    unsetenv("kvox_fs_probe");
    ASSERT_NE(host::env("KVOX_FS_PROBE"), nullptr);
    EXPECT_STREQ(host::env("KVOX_FS_PROBE"), "value");
    EXPECT_EQ(host::env("kvox_fs_probe"), nullptr);
    unsetenv("KVOX_FS_PROBE");
    EXPECT_EQ(host::env("KVOX_FS_PROBE"), nullptr);
}

// ------------------------------------------------- kept bags and work places

TEST_F(FsTest, DirStateTellsEachKind) {
    dir("EMPTY");
    dir("HIDDEN");
    write("HIDDEN/.x", "");
    dir("FULL");
    write("FULL/A", "");
    write("FILE.TXT", "");
    link("EMPTY", "DIRLINK");
    link("nothing", "DANGLING");
    fifo("FIFO");
    struct row {
        const char* dos;
        place state;
    };
    const row rows[] = {
        {"\\NOWHERE", place::missing},   {"NOWHERE\\X", place::missing},
        {"Q:\\EMPTY", place::missing},   {"\\EMPTY", place::empty_dir},
        {"c:\\empty", place::empty_dir}, {"HIDDEN", place::full_dir},
        {"FULL", place::full_dir},       {"FILE.TXT", place::not_dir},
        {"DIRLINK", place::not_dir},     {"DANGLING", place::not_dir},
        {"FIFO", place::not_dir},
    };
    for (const row& r : rows) EXPECT_EQ(host::dir_state(r.dos), r.state) << r.dos;
}

// By RENAME_NOREPLACE, or by a link and an unlink where the file system
// refuses that; where it makes no links either, nothing is renamed.
TEST_F(FsTest, RenameNewNeverReplacesAnySpelling) {
    for (bool by_link : {false, true}) {
        if (by_link) ::setenv("KVOX_TEST_NO_NOREPLACE", "1", 1);
        fs::remove_all(at("M"));
        dir("M");
        write("M/A.ZIP", "a");
        write("M/b.zip", "b");
        write("M/E.ZIP", "e");
        EXPECT_EQ(host::rename_new("M\\A.ZIP", "M\\B.ZIP"), 1);
        EXPECT_EQ(kvtest::read_file(at("M/b.zip")), "b");
        // Exactly that spelling, taken after the look: only the link's
        // EEXIST or the rename's own refusal can tell.
        EXPECT_EQ(host::dos::rename_noreplace(at("M/A.ZIP"), at("M/E.ZIP")), EEXIST);
        EXPECT_EQ(kvtest::read_file(at("M/E.ZIP")), "e");
        EXPECT_EQ(host::rename_new("M\\A.ZIP", "M\\C.ZIP"), 0);
        EXPECT_EQ(kvtest::list_dir(at("M")), (strings{"C.ZIP", "E.ZIP", "b.zip"}));
        EXPECT_EQ(kvtest::read_file(at("M/C.ZIP")), "a");
        EXPECT_EQ(host::rename_new("M\\NONE.ZIP", "M\\D.ZIP"), -1);
    }
    ::setenv("KVOX_TEST_NO_LINK", "1", 1);
    EXPECT_EQ(host::rename_new("M\\C.ZIP", "M\\D.ZIP"), 2);
    ::unsetenv("KVOX_TEST_NO_NOREPLACE");
    ::unsetenv("KVOX_TEST_NO_LINK");
    EXPECT_EQ(kvtest::list_dir(at("M")), (strings{"C.ZIP", "E.ZIP", "b.zip"}));
}

TEST_F(FsTest, IdentityChangesWithEveryWayAFileIsTouched) {
    dir("M");
    write("M/B.ZIP", "bag");
    host::file_id a, b;
    ASSERT_EQ(host::identify("m\\b.zip", &a), 0);
    kvtest::append_file(at("M/B.ZIP"), "more");
    ASSERT_EQ(host::identify("M\\B.ZIP", &b), 0);
    EXPECT_EQ(a.ino, b.ino);
    EXPECT_NE(a.size, b.size);
    write("M/NEW", "bag");
    fs::rename(at("M/NEW"), at("M/B.ZIP"));
    ASSERT_EQ(host::identify("M\\B.ZIP", &b), 0);
    EXPECT_NE(a.ino, b.ino);
    dir("M/D");
    link("B.ZIP", "M/L");
    for (const char* p : {"M\\D", "M\\L", "M\\NONE"}) EXPECT_EQ(host::identify(p, &b), -1) << p;
}

TEST_F(FsTest, PrivateDirectoriesAndLocks) {
    ASSERT_EQ(host::make_private_dir("\\W"), 0);
    EXPECT_EQ(fs::status(at("W")).permissions(), fs::perms::owner_all);
    EXPECT_EQ(host::is_private_dir("\\W"), 1);
    dir("OPEN");
    fs::permissions(at("OPEN"), fs::perms::all);
    link("W", "LINKED");
    for (const char* p : {"\\OPEN", "\\LINKED", "\\NONE"})
        EXPECT_EQ(host::is_private_dir(p), 0) << p;

    EXPECT_EQ(host::lock_dir("\\W"), 0);
    EXPECT_EQ(host::lock_dir("\\w"), 1);  // held: each lock is its own open directory
    EXPECT_EQ(host::lock_dir("\\NONE"), -1);
    // A file system that keeps no locks is no lock held by another.
    ::setenv("KVOX_SEAM_LOCK", "\\open", 1);
    EXPECT_EQ(host::lock_dir("\\OPEN"), -2);
    ::unsetenv("KVOX_SEAM_LOCK");
}

// A lock's descriptor is never one of the standard ones, even when they
// are closed: reopening standard output (the log) must not let it go.
TEST_F(FsTest, ALockOutlivesTheReopeningOfStandardOutput) {
    dir("L");
    const int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved, 0);
    ::close(1);
    EXPECT_EQ(host::lock_dir("\\L"), 0);
    const int other = ::open("/dev/null", O_WRONLY);  // takes 1, as the log's reopening does
    ::dup2(saved, 1);
    ::close(saved);
    if (other != 1) ::close(other);
    EXPECT_EQ(host::lock_dir("\\L"), 1);  // still held
}

// A place held by its descriptor, then renamed away by another program and
// replaced by a link to a directory outside the drive: what is made,
// listed and removed there is in the held directory, its name is found not
// to be it, and nothing is removed through the link.
TEST_F(FsTest, AHeldPlaceIsReachedThroughItsDescriptorWhateverIsRenamed) {
    ASSERT_EQ(host::make_private_dir("\\P"), 0);
    ASSERT_EQ(host::hold_place("\\P"), 0);
    EXPECT_EQ(host::place_here("\\p"), 1);
    dir("OUTSIDE");
    write("OUTSIDE/A.PKT", "theirs");
    fs::rename(at("P"), at("STOLEN"));
    link(at("OUTSIDE"), "P");
    EXPECT_EQ(host::place_here("\\P"), 0);

    EXPECT_EQ(host::make_marker("\\P\\B.PKT"), 0);
    EXPECT_EQ(host::dir_state("\\P"), place::full_dir);
    host::ffblk found;
    ASSERT_EQ(host::findfirst("\\P\\*.*", &found, 0), 0);
    EXPECT_STREQ(found.ff_name, "B.PKT");
    EXPECT_EQ(host::findnext(&found), -1);
    EXPECT_EQ(host::delete_file("\\P\\A.PKT"), -1);  // not in the held directory
    // For messages, a file's host path is found by names.
    EXPECT_EQ(host::host_path("\\P\\B.PKT"), at("P/B.PKT"));

    EXPECT_EQ(host::remove_tree("\\P"), 1);  // emptied through it, not removed by the name
    EXPECT_EQ(kvtest::list_dir(at("STOLEN")), strings{});
    EXPECT_EQ(kvtest::list_dir(at("OUTSIDE")), strings{"A.PKT"});
    EXPECT_TRUE(fs::is_symlink(at("P")));
    // Let go: the name is the link's again, never followed.
    EXPECT_EQ(host::hold_place("\\P"), 1);
}

// A child's places come from KVOX_PLACES: a descriptor that is no longer
// the directory named makes the place found nowhere, never by its name.
TEST_F(FsTest, PlacesHandedDownAreFoundOnlyThroughTheirDescriptors) {
    dir("Q");
    write("Q/A.PKT", "ours");
    const int fd = ::open(at("Q").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    const struct {
        unsigned long long ino;
        bool found;
    } rows[] = {{st.st_ino, true}, {st.st_ino + 1, false}};
    for (const auto& r : rows) {
        const std::string text = "C:\\Q=" + std::to_string(fd) + ":" + std::to_string(st.st_dev) +
                                 ":" + std::to_string(r.ino);
        setenv(host::dos::places_var, text.c_str(), 1);
        host::dos::reset_drives();
        std::string h;
        EXPECT_EQ(host::dos::map_path("\\q\\a.pkt", h, false), r.found) << r.ino;
        if (r.found) {
            EXPECT_EQ(h, "/proc/self/fd/" + std::to_string(fd) + "/./A.PKT");
        }
    }
    unsetenv(host::dos::places_var);
    host::dos::reset_drives();
    ::close(fd);
}

// --------------------------------------------------------- text files ("rt")

struct text_case {
    const char* what;
    std::string content;
    int n;
    strings lines;
};

class TextFile : public FsTest, public ::testing::WithParamInterface<text_case> {};

TEST_P(TextFile, ReadsLinesAsDosTextMode) {
    const text_case& c = GetParam();
    write("T.TXT", c.content);
    host::text_file* f = host::open_text("t.txt");
    ASSERT_NE(f, nullptr);
    std::vector<char> buf(c.n);  // exactly n: a write past it is caught
    strings lines;
    while (host::read_line(buf.data(), c.n, f)) lines.emplace_back(buf.data());
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(host::read_line(buf.data(), c.n, f), nullptr);
    host::close_text(f);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextFile,
    ::testing::Values(
        text_case{"crs_anywhere", "one\r\ntw\ro\r\n\rthree\r", 80, {"one\n", "two\n", "three"}},
        text_case{"ctrl_z_ends",
                  std::string("ab\ncd\x1a"
                              "ef\n"),
                  80,
                  {"ab\n", "cd"}},
        text_case{"ctrl_z_first",
                  std::string("\x1a"
                              "ab\n"),
                  80,
                  {}},
        text_case{"long_line_in_pieces", "abcdefg\nhi\n", 4, {"abc", "def", "g\n", "hi\n"}},
        text_case{"crs_take_no_room", "a\r\r\rbc\n", 3, {"ab", "c\n"}},
        text_case{"last_line_without_lf", "x\ny", 80, {"x\n", "y"}}, text_case{"empty", "", 80, {}},
        text_case{"only_crs", "\r\r", 80, {}}, text_case{"blank_lines", "\n\r\n", 80, {"\n", "\n"}},
        // A NUL is one more character: the line is not split there.
        text_case{"nul_inside", std::string("a\0b\nc\n", 6), 80, {"a", "c\n"}}),
    [](const ::testing::TestParamInfo<text_case>& i) { return i.param.what; });

TEST_F(FsTest, OpenTextRefusesWhatIsNotAFile) {
    dir("SUB");
    EXPECT_EQ(host::open_text("NONE.TXT"), nullptr);
    EXPECT_EQ(host::open_text("SUB"), nullptr);
    write("T.TXT", "abc\n");
    host::text_file* f = host::open_text("T.TXT");
    ASSERT_NE(f, nullptr);
    char buf[1];
    EXPECT_EQ(host::read_line(buf, 1, f), nullptr);  // room for no character
    host::close_text(f);
}

}  // namespace
