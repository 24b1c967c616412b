// The conversion cycles of B bags, G bags and G bags inside them, run in
// this process: the packer and the unpacker are fakes (fake_proc.h) that
// record their argument vectors and act on a temporary drive through the
// host layer's own DOS file system.  The console (plain, on standard error)
// and the log (standard output) are captured in files of their own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "fake_proc.h"
#include "host/dos/dosfs.h"
#include "host/host.h"
#include "keltavox.h"
#include "testutil.h"

using namespace kvtest;

namespace {

std::string host_of(const std::string& dos) {
    std::string h;
    if (!host::dos::map_path(dos.c_str(), h)) throw std::runtime_error("not on a drive: " + dos);
    return h;
}

// The files of a bag of stored entries, as a 1.x unpacker gives them.
files stored_files(const std::string& bytes) {
    std::vector<zip_header> entries;
    const std::string wrong = read_headers(bytes, entries);
    if (!wrong.empty()) throw std::runtime_error("not a bag: " + wrong);
    files out;
    for (const zip_header& e : entries) {
        if (e.method != 0) throw std::runtime_error(e.name + " is not stored");
        const std::size_t data =
            e.offset + 30 + get_le(bytes, e.offset + 26, 2) + get_le(bytes, e.offset + 28, 2);
        out[e.name] = bytes.substr(data, e.packed);
    }
    return out;
}

// A bag of stored entries that needs version `ver` as a whole.
std::string bag_of(const files& content, int ver) {
    std::vector<raw_entry> entries;
    for (const auto& [name, data] : content) entries.push_back(stored_entry(name, data));
    return with_versions(raw_bag(entries), ver);
}

bool is_bag(const std::string& data) { return data.compare(0, 4, "PK\3\4") == 0; }

// Every file through every level, an inner bag replaced by its files under
// "NAME/"; what a 1.x unpacker could not read at any level goes into `problems`.
files deep(const std::string& bytes, std::string& problems, const std::string& prefix = "") {
    const std::string p = one_x_problems(bytes);
    if (!p.empty()) problems += prefix + ": " + p + "; ";
    files out;
    for (const auto& [name, data] : stored_files(bytes)) {
        if (!is_bag(data)) {
            out[prefix + name] = data;
            continue;
        }
        for (const auto& [inner, d] : deep(data, problems, prefix + name + "/")) out[inner] = d;
    }
    return out;
}

// The fake unpacker: UNZIP /o BAG DIR, every file of the bag into DIR.
int unpacker(const kvfake::call& c) {
    const std::string dir = host_of(c.at(3));
    for (const auto& [name, data] : stored_files(read_file(host_of(c.at(2)))))
        write_file(dir + "/" + name, data);
    return 0;
}

// What the fake packer does with the files it takes.
enum class packs {
    verified,
    for_two,
    nothing,
    not_zip,
    keeping_files,
    dropping_one,
    other_contents,
    one_more,
    partial
};

// The fake packer: ZIP /m BAG DIR\*.*, the files of DIR moved into a new bag
// of stored entries needing 1.0 (or as `how` says).
int pack(const kvfake::call& c, packs how) {
    std::string dir, last, bag;
    if (!host::dos::map_parent(c.at(3).c_str(), dir, last) ||
        !host::dos::map_path(c.at(2).c_str(), bag))
        return 2;
    files taken;
    for (const std::string& name : list_dir(dir))
        if (name[0] != '.') taken[name] = read_file(dir + "/" + name);
    files packed = taken;
    if (how == packs::dropping_one) packed.erase(std::prev(packed.end()));
    if (how == packs::other_contents) packed.begin()->second += "!";
    if (how == packs::one_more) packed["0009.PKT"] = "made up";
    if (how == packs::verified || how == packs::keeping_files || how == packs::dropping_one ||
        how == packs::other_contents || how == packs::one_more)
        write_file(bag, bag_of(packed, 10));
    else if (how == packs::for_two)
        write_file(bag, bag_of(taken, 20));
    else if (how == packs::not_zip)
        write_file(bag, "no bag at all");
    else if (how == packs::partial)
        write_file(bag, bag_of(taken, 10).substr(0, 100));
    if (how != packs::keeping_files)
        for (const auto& entry : taken) ::unlink((dir + "/" + entry.first).c_str());
    return 0;
}

int packer(const kvfake::call& c) { return pack(c, packs::verified); }

using calls = std::vector<kvfake::call>;

// A table case's test is named by the case, and the case printed by name.
template <class T>
std::string by_name(const ::testing::TestParamInfo<T>& info) {
    return info.param.name;
}

class Cycle : public ::testing::Test {
protected:
    temp_dir drive;  // C:
    temp_dir out;    // D:, the log, and the console's file beside it
    std::string mail;

    void SetUp() override {
        ::setenv("KVOX_DRIVE_C", drive.path.c_str(), 1);
        ::setenv("KVOX_DRIVE_D", out.path.c_str(), 1);
        ::setenv("GTPATH", "C:\\GT", 1);
        ::setenv("TERM", "dumb", 1);  // the console as plain text
        ::unsetenv("KELTA");
        host::dos::reset_drives();
        // The tools named, so that the console shows no lookup failing.
        make_dirs(drive.path + "/GT/KELTA");
        write_file(drive.path + "/GT/KELTA/KELTA.INI",
                   "[KELTAVOX]\nZIP=PKZIP.EXE\nUNZIP=PKUNZIP.EXE\n");
        mail = drive.path + "/MAILOUT";
        make_dirs(mail);
        kvfake::reset();
        kvfake::install("PKUNZIP.EXE", unpacker);
        kvfake::install("PKZIP.EXE", packer);
        capture();
    }
    void TearDown() override {
        release();
        ::unsetenv("KVOX_DRIVE_D");
        ::unsetenv("KVOX_DRIVE_C");
        host::dos::reset_drives();
    }

    // The console and the log, each whole, taken as soon as the routine
    // returns: until then a failing check would print into the log.
    struct transcript {
        std::string console, log;
    };
    transcript done() {
        release();
        return {read_file(out.path + "/CONSOLE.TXT"), read_file(out.path + "/KELTAVOX.LOG")};
    }
    // What stands in the root of C: and in its mail directory.
    std::vector<std::string> root() { return list_dir(drive.path); }
    std::vector<std::string> mailout() { return list_dir(mail); }

private:
    int saved_out = -1, saved_err = -1;

    void capture() {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out = ::dup(1);
        saved_err = ::dup(2);
        const int fd =
            ::open((out.path + "/CONSOLE.TXT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ::dup2(fd, 2);
        ::close(fd);
        ASSERT_EQ(host::log_reopen("D:\\KELTAVOX.LOG"), 0);
    }
    void release() {
        if (saved_out < 0) return;
        host::log_flush();
        ::dup2(saved_out, 1);
        ::dup2(saved_err, 2);
        ::close(saved_out);
        ::close(saved_err);
        saved_out = saved_err = -1;
    }
};

const files mail_files = {{"0001.PKT", std::string(300, 'm')}, {"0002.PKT", "second packet"}};

// ---------------------------------------------------------------- B bags

struct names_case {
    const char* name;
    std::string ini;  // "" for none: the default names
    std::string zip, unzip;
};

void PrintTo(const names_case& c, std::ostream* os) { *os << c.name; }

class ToolNames : public Cycle, public ::testing::WithParamInterface<names_case> {};

TEST_P(ToolNames, EachToolGetsItsArgumentVector) {
    const names_case& c = GetParam();
    const std::string ini = drive.path + "/GT/KELTA/KELTA.INI";
    if (c.ini.empty())
        ::unlink(ini.c_str());
    else
        write_file(ini, c.ini);
    kvfake::install(c.zip, packer);
    kvfake::install(c.unzip, unpacker);
    write_file(mail + "/B0001.ZIP", bag_of(mail_files, 20));
    repack("C:\\MAILOUT\\B0001.ZIP");
    const transcript t = done();
    EXPECT_EQ(kvfake::calls(),
              (calls{{c.unzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\KVOXWRK.$$$"},
                     {c.zip, "/m", "C:\\MAILOUT\\KVOXNEW.$$$\\B0001.ZIP", "\\KVOXWRK.$$$\\*.*"}}));
    const std::string bag = read_file(mail + "/B0001.ZIP");
    EXPECT_EQ(one_x_problems(bag), "");
    EXPECT_EQ(stored_files(bag), mail_files);
    EXPECT_EQ(mailout(), std::vector<std::string>{"B0001.ZIP"});
    EXPECT_EQ(root(), (std::vector<std::string>{"GT", "MAILOUT"}));
    EXPECT_EQ(t.log, "");
}

INSTANTIATE_TEST_SUITE_P(
    Ini, ToolNames,
    ::testing::Values(names_case{"defaults", "", "PKZIP.EXE", "PKUNZIP.EXE"},
                      names_case{"named", "[KELTAVOX]\nZIP=C:\\TOOLS\\KVZIP\nUNZIP=kvunzip.exe\n",
                                 "C:\\TOOLS\\KVZIP", "kvunzip.exe"}),
    by_name<names_case>);

// The unpacker fails: the bag stays as it was, nothing is packed, and the
// work directory goes, emptied first, unless a file in it cannot be deleted.
struct unpack_case {
    const char* name;
    std::function<int(const kvfake::call&)> unzip;  // none: not found
    std::string log, console;
    std::vector<std::string> left_in_root;
    const char* failing_search = nullptr;  // the pattern whose search fails
};

void PrintTo(const unpack_case& c, std::ostream* os) { *os << c.name; }

class UnpackFails : public Cycle, public ::testing::WithParamInterface<unpack_case> {};

TEST_P(UnpackFails, TheBagStaysAndTheWorkDirectoryIsCleanedUp) {
    const unpack_case& c = GetParam();
    kvfake::reset();
    kvfake::install("PKZIP.EXE", packer);
    if (c.unzip) kvfake::install("PKUNZIP.EXE", c.unzip);
    const std::string original = bag_of(mail_files, 20);
    write_file(mail + "/B0001.ZIP", original);
    if (c.failing_search) ::setenv("KVOX_SEAM_SEARCH", c.failing_search, 1);
    repack("C:\\MAILOUT\\B0001.ZIP");
    ::unsetenv("KVOX_SEAM_SEARCH");
    const transcript t = done();
    EXPECT_EQ(kvfake::calls(),
              (calls{{"PKUNZIP.EXE", "/o", "C:\\MAILOUT\\B0001.ZIP", "\\KVOXWRK.$$$"}}));
    EXPECT_EQ(read_file(mail + "/B0001.ZIP"), original);
    EXPECT_EQ(mailout(), std::vector<std::string>{"B0001.ZIP"});
    EXPECT_EQ(root(), c.left_in_root);
    EXPECT_EQ(t.log, c.log);
    EXPECT_EQ(t.console, c.console);
}

// Unpacks part of the bag, then fails with the given status; a read-only
// file when asked.
std::function<int(const kvfake::call&)> unpacks_part(int status, bool read_only = false) {
    return [=](const kvfake::call& c) {
        const std::string dir = host_of(c.at(3));
        write_file(dir + "/0001.PKT", "part");
        if (read_only) ::chmod((dir + "/0001.PKT").c_str(), 0444);
        return status;
    };
}

const std::vector<std::string> clean_root = {"GT", "MAILOUT"};

INSTANTIATE_TEST_SUITE_P(
    Unpacker, UnpackFails,
    ::testing::Values(unpack_case{"exit_code", unpacks_part(3),
                                  "\r\nERROR:Unable to unpack C:\\MAILOUT\\B0001.ZIP\r\n",
                                  "\nERROR:Unable to unpack C:\\MAILOUT\\B0001.ZIP\n", clean_root},
                      unpack_case{"signal", unpacks_part(2 << 8),
                                  "\r\nERROR:Unable to unpack C:\\MAILOUT\\B0001.ZIP\r\n",
                                  "\nERROR:Unable to unpack C:\\MAILOUT\\B0001.ZIP\n", clean_root},
                      unpack_case{"not_found", nullptr, "\r\nERROR:Unable to run PKUNZIP.EXE\r\n",
                                  "\nERROR:Unable to run PKUNZIP.EXE\n", clean_root},
                      // The claim stays with the directory, for a later run to clear.
                      unpack_case{"read_only_file_left",
                                  unpacks_part(3, true),
                                  "\r\nERROR:Unable to unpack C:\\MAILOUT\\B0001.ZIP\r\n"
                                  "\r\nERROR:Unable to remove \\KVOXWRK.$$$\r\n",
                                  "\nERROR:Unable to unpack C:\\MAILOUT\\B0001.ZIP\n"
                                  "\nERROR:Unable to remove \\KVOXWRK.$$$\n",
                                  {"GT", "KVOXWRK.$$$", "MAILOUT"}},
                      // Emptying the directory needs a search of it: one that fails is told.
                      unpack_case{"search_fails_when_emptying",
                                  unpacks_part(3),
                                  "\r\nERROR:Unable to unpack C:\\MAILOUT\\B0001.ZIP\r\n"
                                  "\r\nERROR:Unable to search \\KVOXWRK.$$$\\*.*\r\n"
                                  "\r\nERROR:Unable to remove \\KVOXWRK.$$$\r\n",
                                  "\nERROR:Unable to unpack C:\\MAILOUT\\B0001.ZIP\n"
                                  "\nERROR:Unable to search \\KVOXWRK.$$$\\*.*\n"
                                  "\nERROR:Unable to remove \\KVOXWRK.$$$\n",
                                  {"GT", "KVOXWRK.$$$", "MAILOUT"},
                                  "\\KVOXWRK.$$$\\*.*"}),
    by_name<unpack_case>);

// Whatever the packer does, the original stays under its name, untouched,
// while it runs: the packer makes the new bag aside, in the private place
// beside the bag.  Only a new bag that passes every check (the packer's
// status, an empty work directory, a whole bag, exactly the files unpacked,
// the original's mode) is swapped in, by the exchange or, where the file
// system has none, by the keep-and-rename fallback; nothing is left over.
// What a program of the run's own user does to the new bag in the instant
// before the exchange, after every check (a DOS program deleting
// C:\MAILOUT\KVOXNEW.$$$\*.*, or writing there).
enum class before_swap { nothing, deleted, written };

std::string new_bag_path;  // the host path the meddling acts on
before_swap meddling = before_swap::nothing;

void meddle_once() {
    host::before_exchange = nullptr;  // once: a swap back is ours
    if (meddling == before_swap::deleted) ::unlink(new_bag_path.c_str());
    if (meddling == before_swap::written) append_file(new_bag_path, "more");
}

struct pack_case {
    const char* name;
    packs how;
    int status;
    bool found;
    bool replaced;
    std::string log;
    std::vector<const char*> seams = {};  // host faults asked for
    before_swap meddle = before_swap::nothing;
};

void PrintTo(const pack_case& c, std::ostream* os) { *os << c.name; }

class PackOutcomes : public Cycle, public ::testing::WithParamInterface<pack_case> {
protected:
    void TearDown() override {
        for (const char* seam : GetParam().seams) ::unsetenv(seam);
        host::before_exchange = nullptr;
        Cycle::TearDown();
    }
};

TEST_P(PackOutcomes, TheOriginalStandsUntilAVerifiedBagIsSwappedIn) {
    const pack_case& c = GetParam();
    for (const char* seam : c.seams) ::setenv(seam, "1", 1);
    new_bag_path = mail + "/KVOXNEW.$$$/B0001.ZIP";
    meddling = c.meddle;
    if (c.meddle != before_swap::nothing) host::before_exchange = meddle_once;
    const std::string original = bag_of(mail_files, 21);
    write_file(mail + "/B0001.ZIP", original);
    ::chmod((mail + "/B0001.ZIP").c_str(), 0640);
    std::vector<std::string> during;  // MAILOUT while the packer runs
    std::string standing;             // the bag under its name then
    kvfake::reset();
    kvfake::install("PKUNZIP.EXE", unpacker);
    if (c.found)
        kvfake::install("PKZIP.EXE", [&](const kvfake::call& call) {
            during = mailout();
            standing = read_file(mail + "/B0001.ZIP");
            return pack(call, c.how) == 0 ? c.status : 2;
        });
    repack("C:\\MAILOUT\\B0001.ZIP");
    const transcript t = done();
    ASSERT_EQ(kvfake::calls().size(), 2u);
    if (c.found) {
        EXPECT_EQ(during, (std::vector<std::string>{"B0001.ZIP", "KVOXNEW.$$$"}));
        EXPECT_EQ(standing, original);
    }
    const std::string bag = read_file(mail + "/B0001.ZIP");
    if (c.replaced) {
        EXPECT_NE(bag, original);
        EXPECT_EQ(stored_files(bag), mail_files);
    } else {
        EXPECT_EQ(bag, original);
    }
    struct stat st {};
    ASSERT_EQ(::stat((mail + "/B0001.ZIP").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(mailout(), std::vector<std::string>{"B0001.ZIP"});
    EXPECT_EQ(root(), clean_root);
    EXPECT_EQ(t.log, c.log);
}

const std::string not_repacked = "\r\nERROR:Unable to repack C:\\MAILOUT\\B0001.ZIP\r\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Packer, PackOutcomes,
    ::testing::Values(
        pack_case{"verified", packs::verified, 0, true, true, ""},
        pack_case{"verified_without_exchange", packs::verified, 0, true, true, "",
                  {"KVOX_TEST_NO_EXCHANGE"}},
        // Renamed without replacing by a link, then an unlink.
        pack_case{"verified_without_exchange_or_noreplace", packs::verified, 0, true, true, "",
                  {"KVOX_TEST_NO_EXCHANGE", "KVOX_TEST_NO_NOREPLACE"}},
        pack_case{"nothing_renames_without_replacing", packs::verified, 0, true, false,
                  "\r\nERROR:Unable to swap in the new bag of C:\\MAILOUT\\B0001.ZIP: the file "
                  "system can neither exchange nor rename without replacing\r\n" + not_repacked,
                  {"KVOX_TEST_NO_EXCHANGE", "KVOX_TEST_NO_NOREPLACE", "KVOX_TEST_NO_LINK"}},
        pack_case{"exit_code_after_packing", packs::verified, 1, true, false,
                  "\r\nERROR:PKZIP.EXE ended with exit code 1\r\n" + not_repacked},
        pack_case{"exit_code_without_bag", packs::nothing, 1, true, false,
                  "\r\nERROR:PKZIP.EXE ended with exit code 1\r\n" + not_repacked},
        pack_case{"partial_bag_and_exit_code", packs::partial, 2, true, false,
                  "\r\nERROR:PKZIP.EXE ended with exit code 2\r\n" + not_repacked},
        pack_case{"killed", packs::nothing, 2 << 8, true, false,
                  "\r\nERROR:PKZIP.EXE was stopped by a signal\r\n" + not_repacked},
        pack_case{"no_bag", packs::nothing, 0, true, false,
                  "\r\nERROR:The new bag of C:\\MAILOUT\\B0001.ZIP is missing\r\n" +
                      not_repacked},
        pack_case{"not_zip", packs::not_zip, 0, true, false,
                  "\r\nERROR:The new bag of C:\\MAILOUT\\B0001.ZIP is no whole ZIP bag\r\n" +
                      not_repacked},
        pack_case{"files_left", packs::keeping_files, 0, true, false,
                  "\r\nERROR:PKZIP.EXE left files in \\KVOXWRK.$$$\r\n" + not_repacked},
        // Gone or changed after every check, in the instant before the swap.
        pack_case{"deleted_before_the_swap", packs::verified, 0, true, false,
                  "\r\nERROR:The new bag of C:\\MAILOUT\\B0001.ZIP is missing\r\n" +
                      not_repacked,
                  {}, before_swap::deleted},
        pack_case{"written_before_the_swap", packs::verified, 0, true, false,
                  "\r\nERROR:The new bag of C:\\MAILOUT\\B0001.ZIP changed before it was "
                  "swapped in\r\n" + not_repacked,
                  {}, before_swap::written},
        pack_case{"a_file_dropped", packs::dropping_one, 0, true, false,
                  "\r\nERROR:The new bag of C:\\MAILOUT\\B0001.ZIP lacks 0002.PKT\r\n" +
                      not_repacked},
        pack_case{"other_contents", packs::other_contents, 0, true, false,
                  "\r\nERROR:The new bag of C:\\MAILOUT\\B0001.ZIP holds 0001.PKT other than "
                  "it was\r\n" + not_repacked},
        pack_case{"a_file_more", packs::one_more, 0, true, false,
                  "\r\nERROR:The new bag of C:\\MAILOUT\\B0001.ZIP holds 0009.PKT besides its "
                  "files\r\n" + not_repacked},
        pack_case{"mode_not_set", packs::verified, 0, true, false,
                  "\r\nERROR:Unable to give the new bag of C:\\MAILOUT\\B0001.ZIP the mode of "
                  "the original\r\n" + not_repacked,
                  {"KVOX_TEST_NO_MODE"}},
        pack_case{"not_found", packs::verified, 0, false, false,
                  "\r\nERROR:Unable to run PKZIP.EXE\r\n" + not_repacked},
        pack_case{"still_needs_two", packs::for_two, 0, true, true,
                  "\r\nERROR:C:\\MAILOUT\\B0001.ZIP still needs version 2.00\r\n"}),
    by_name<pack_case>);
// clang-format on

// A private place the run cannot remove afterwards (here the packer left a
// directory in it) is a failure like any other, and said.
TEST_F(Cycle, APrivatePlaceThatCannotBeRemovedIsReported) {
    write_file(mail + "/B0001.ZIP", bag_of(mail_files, 20));
    kvfake::install("PKZIP.EXE", [&](const kvfake::call& call) {
        ::mkdir((mail + "/KVOXNEW.$$$/SUB").c_str(), 0700);
        return pack(call, packs::verified);
    });
    repack("C:\\MAILOUT\\B0001.ZIP");
    const transcript t = done();
    EXPECT_EQ(stored_files(read_file(mail + "/B0001.ZIP")), mail_files);
    EXPECT_EQ(t.log, "\r\nERROR:Unable to remove C:\\MAILOUT\\KVOXNEW.$$$\r\n");
    EXPECT_EQ(mailout(), (std::vector<std::string>{"B0001.ZIP", "KVOXNEW.$$$"}));
}

// The pairs of a search: the console's texts and the log's, each in its own
// form (the console's carriage returns are dropped in its plain form).
TEST_F(Cycle, ASearchWritesEachMessageToTheConsoleAndTheLog) {
    write_file(mail + "/B0001.ZIP", bag_of(mail_files, 20));
    write_file(mail + "/B0002.ZIP", bag_of(mail_files, 10));
    write_file(mail + "/B0003.ZIP", "");
    check_b("C:\\MAILOUT", 1, 1);
    const transcript t = done();
    EXPECT_EQ(kvfake::calls().size(), 2u);  // B0001 alone is converted
    EXPECT_EQ(t.log,
              "\r\nLooking for C:\\MAILOUT\\b0*.*\r\n"
              "\r\nChecking C:\\MAILOUT\\B0001.ZIP"
              "\r\nRequired PKUnzip Version for C:\\MAILOUT\\B0001.ZIP = 2.00\r\n"
              "\r\nChecking C:\\MAILOUT\\B0002.ZIP"
              "\r\nRequired PKUnzip Version for C:\\MAILOUT\\B0002.ZIP = 1.00\r\n"
              "\r\nChecking C:\\MAILOUT\\B0003.ZIP");
    EXPECT_EQ(t.console,
              "\nLooking for C:\\MAILOUT\\b0*.*"
              "\nChecking C:\\MAILOUT\\B0001.ZIP"
              "\nRequired PKUnzip Version for C:\\MAILOUT\\B0001.ZIP = 2.00"
              "\nChecking C:\\MAILOUT\\B0002.ZIP"
              "\nRequired PKUnzip Version for C:\\MAILOUT\\B0002.ZIP = 1.00"
              "\nChecking C:\\MAILOUT\\B0003.ZIP");
}

// ---------------------------------------------------------------- G bags

// A G bag holding a B bag to convert, one to leave, a text, and a G bag
// holding a B bag to convert.
files g_content() {
    return {{"B0001.ZIP", bag_of(mail_files, 20)},
            {"B0002.ZIP", bag_of({{"0003.PKT", "old"}}, 10)},
            {"G0002.ZIP", bag_of({{"B0003.ZIP", bag_of({{"0004.PKT", "inner"}}, 20)}}, 20)},
            {"NOTE.TXT", "a text"}};
}

TEST_F(Cycle, AGBagIsOpenedLevelByLevelAndPackedAgainLast) {
    const files content = g_content();
    write_file(mail + "/G0001.ZIP", bag_of(content, 20));
    unpack_g("C:\\MAILOUT\\G0001.ZIP");
    const transcript t = done();
    EXPECT_EQ(
        kvfake::calls(),
        (calls{{"PKUNZIP.EXE", "/o", "C:\\MAILOUT\\G0001.ZIP", "\\KVOXWRK.$2$"},
               {"PKUNZIP.EXE", "/o", "\\KVOXWRK.$2$\\G0002.ZIP", "\\KVOXWRK.$3$"},
               {"PKUNZIP.EXE", "/o", "\\KVOXWRK.$3$\\B0003.ZIP", "\\KVOXWRK.$$$"},
               {"PKZIP.EXE", "/m", "\\KVOXWRK.$3$\\KVOXNEW.$$$\\B0003.ZIP", "\\KVOXWRK.$$$\\*.*"},
               {"PKZIP.EXE", "/m", "\\KVOXWRK.$2$\\KVOXNEW.$$$\\G0002.ZIP", "\\KVOXWRK.$3$\\*.*"},
               {"PKUNZIP.EXE", "/o", "\\KVOXWRK.$2$\\B0001.ZIP", "\\KVOXWRK.$$$"},
               {"PKZIP.EXE", "/m", "\\KVOXWRK.$2$\\KVOXNEW.$$$\\B0001.ZIP", "\\KVOXWRK.$$$\\*.*"},
               {"PKZIP.EXE", "/m", "C:\\MAILOUT\\KVOXNEW.$$$\\G0001.ZIP", "\\KVOXWRK.$2$\\*.*"}}));
    std::string problems, was;
    const files now = deep(read_file(mail + "/G0001.ZIP"), problems);
    EXPECT_EQ(problems, "");
    EXPECT_EQ(now, deep(bag_of(content, 20), was));
    EXPECT_EQ(mailout(), std::vector<std::string>{"G0001.ZIP"});
    EXPECT_EQ(root(), clean_root);
    // An inner G bag has no "Checking" line; its B bags, like those of the
    // outer one, have.
    EXPECT_EQ(t.log,
              "\r\nRequired PKUnzip Version for \\KVOXWRK.$2$\\G0002.ZIP = 2.00\r\n"
              "\r\nChecking \\KVOXWRK.$3$\\B0003.ZIP"
              "\r\nRequired PKUnzip Version for \\KVOXWRK.$3$\\B0003.ZIP = 2.00\r\n"
              "\r\nChecking \\KVOXWRK.$2$\\B0001.ZIP"
              "\r\nRequired PKUnzip Version for \\KVOXWRK.$2$\\B0001.ZIP = 2.00\r\n"
              "\r\nChecking \\KVOXWRK.$2$\\B0002.ZIP"
              "\r\nRequired PKUnzip Version for \\KVOXWRK.$2$\\B0002.ZIP = 1.00\r\n");
}

TEST_F(Cycle, AnInnerGBagThatCannotBeUnpackedGoesBackAsItWas) {
    const files content = g_content();
    write_file(mail + "/G0001.ZIP", bag_of(content, 20));
    kvfake::install("PKUNZIP.EXE", [](const kvfake::call& c) {
        if (c.at(2) == "\\KVOXWRK.$2$\\G0002.ZIP") return unpacks_part(3, true)(c);
        return unpacker(c);
    });
    unpack_g("C:\\MAILOUT\\G0001.ZIP");
    const transcript t = done();
    // The inner G bag is left; the rest of the outer one goes on.
    EXPECT_EQ(kvfake::calls().size(), 5u);
    const files now = stored_files(read_file(mail + "/G0001.ZIP"));
    EXPECT_EQ(now.at("G0002.ZIP"), content.at("G0002.ZIP"));
    EXPECT_EQ(one_x_problems(now.at("B0001.ZIP")), "");
    EXPECT_EQ(root(), (std::vector<std::string>{"GT", "KVOXWRK.$3$", "MAILOUT"}));
    EXPECT_NE(t.log.find("\r\nERROR:Unable to unpack \\KVOXWRK.$2$\\G0002.ZIP\r\n"
                         "\r\nERROR:Unable to remove \\KVOXWRK.$3$\r\n"),
              std::string::npos)
        << t.log;
    EXPECT_NE(t.console.find("\nERROR:Unable to unpack \\KVOXWRK.$2$\\G0002.ZIP\n"
                             "\nERROR:Unable to remove \\KVOXWRK.$3$\n"),
              std::string::npos);
}

}  // namespace
