// kvzip and kvunzip, run as programs on temporary DOS drives, with bags
// made and read by Info-ZIP's own zip and unzip.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/ziptool.h"
#include "host/host.h"
#include "testutil.h"

namespace fs = std::filesystem;

namespace {

const std::string kvzip = std::string(KVOX_BIN_DIR) + "/kvzip";
const std::string kvunzip = std::string(KVOX_BIN_DIR) + "/kvunzip";
const std::string work = "KVOXWRK.$$$";

using kvtest::list_dir;
using kvtest::noise;
using kvtest::read_file;
using kvtest::run_result;
using kvtest::snapshot;
using kvtest::write_file;
using strings = std::vector<std::string>;

class ToolsTest : public testing::Test {
public:
    void SetUp() override {
        fs::create_directory(root_ + "/MAILOUT");
        fs::create_directory(root_ + "/" + work);
    }

    // Before the temporary directories go.
    void TearDown() override {
        if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    }

    // Our environment without its KVOX_ variables, drive C: mapped onto the
    // drive root and env_ added to (or replacing in) it.
    std::map<std::string, std::string> env() const {
        std::map<std::string, std::string> env = kvtest::inherited_env();
        std::erase_if(env, [](const auto& var) { return var.first.rfind("KVOX_", 0) == 0; });
        env["KVOX_DRIVE_C"] = root_;
        for (const auto& [k, v] : env_) env[k] = v;
        return env;
    }

    // A run in cwd (the drive root by default).  The tests run the tools
    // themselves, not under KVOX_TEST_WRAPPER, and wait for them.
    kvtest::run_options how(const std::string& cwd = "") const {
        kvtest::run_options how;
        how.dir = cwd.empty() ? root_ : cwd;
        how.keep_out = true;
        how.out_fd = out_fd_;
        how.file_size_limit = file_size_limit_;
        how.limit = 0;
        how.stdin_null = false;
        how.wrap = false;
        return how;
    }

    run_result run(const std::vector<std::string>& argv, const std::string& cwd = "") {
        return kvtest::run(argv, env(), how(cwd));
    }

    // Info-ZIP's tools, for making and reading bags; they must succeed.
    std::string run_info_zip(const std::vector<std::string>& argv, const std::string& cwd) {
        return kvtest::run_info_zip(argv, env(), how(cwd));
    }

    // A bag made by Info-ZIP's zip from `files` with `options`, at host
    // path `bag`; zip's own extra fields kept.
    void make_bag(const std::string& bag, const kvtest::file_list& files,
                  const std::vector<std::string>& options = {"-q", "-9"}) {
        kvtest::make_bag(bag, files, options, env());
    }

    // Rename the bag's entries with Info-ZIP's zipnote.
    void rename_entries(const std::string& bag,
                        const std::vector<std::pair<std::string, std::string>>& names) {
        std::string script;
        for (const auto& [from, to] : names)
            script += "@ " + from + "\n@=" + to + "\n@ (comment above this line)\n";
        script += "@ (zip file comment below this line)\n";
        write_file(scratch_ + "/notes", script);
        run_info_zip(
            {"/bin/sh", "-c", "/usr/bin/zipnote -w \"$0\" < \"$1\"", bag, scratch_ + "/notes"},
            scratch_);
    }

    // A shell script standing in for an Info-ZIP program.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = scratch_ + "/" + name;
        kvtest::write_script(path, body);
        return path;
    }

    std::string bag() const { return root_ + "/MAILOUT/B0001.ZIP"; }
    std::string wdir() const { return root_ + "/" + work; }

    kvtest::temp_dir root_dir_, scratch_dir_;
    std::string root_ = root_dir_.path, scratch_ = scratch_dir_.path, mounted_;
    std::map<std::string, std::string> env_;
    long long file_size_limit_ = -1;  // RLIMIT_FSIZE of a run, -1: none
    int out_fd_ = -1;                 // the log of a run, -1: a file of ours
};

// ------------------------------------------------------------- round trip

TEST_F(ToolsTest, RoundTripTurnsADeflatedBagIntoOneA1xUnpackerReads) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "Area NETMAIL line " + std::to_string(i) + "\r\n";
    std::string binary;
    for (int i = 0; i < 2048; ++i) binary += static_cast<char>(i % 256);  // NUL, CR, LF, ^Z
    const kvtest::file_list files = {
        {"ReadMe.Txt", text}, {"B0001.PKT", noise(30000, 7)}, {"mixed.Dat", binary}, {"EMPTY", ""}};
    make_bag(bag(), files);
    ASSERT_EQ(kvtest::version_byte(bag()), 20);
    env_["PATH"] = "C:\\DOS;C:\\TOOLS";  // the caller's PATH is a DOS text

    run_result un = run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
    EXPECT_EQ(un.status, 0) << un.out;
    EXPECT_EQ(un.out,
              "KVUNZIP: Extracting from C:\\MAILOUT\\B0001.ZIP\r\n"
              " Extracting: ReadMe.Txt\r\n"
              " Extracting: B0001.PKT\r\n"
              " Extracting: mixed.Dat\r\n"
              " Extracting: EMPTY\r\n"
              "KVUNZIP: 4 files extracted\r\n");
    EXPECT_EQ(un.err, "");
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(read_file(wdir() + "/" + name), bytes) << name;

    fs::remove(bag());  // as the caller does between the two tools
    run_result z = run({kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP", "\\" + work + "\\*.*"});
    EXPECT_EQ(z.status, 0) << z.out;
    // Each file under its upper-case name, with how the bag holds it.
    auto how = kvtest::packing_notes(read_file(bag()));
    // clang-format off
    EXPECT_EQ(z.out,
              "KVZIP: Creating C:\\MAILOUT\\B0001.ZIP\r\n"
              " Adding: B0001.PKT " + how["B0001.PKT"] + "\r\n"
              " Adding: EMPTY " + how["EMPTY"] + "\r\n"
              " Adding: MIXED.DAT " + how["MIXED.DAT"] + "\r\n"
              " Adding: README.TXT " + how["README.TXT"] + "\r\n"
              " Testing: OK\r\n"
              "KVZIP: 4 files packed\r\n");
    // clang-format on
    EXPECT_EQ(z.err, "");

    EXPECT_EQ(kvtest::one_x_problems(read_file(bag())), "");
    EXPECT_EQ(run_info_zip({"/usr/bin/unzip", "-Z1", bag()}, scratch_),
              "B0001.PKT\nEMPTY\nMIXED.DAT\nREADME.TXT\n");
    for (const auto& [name, bytes] : files)
        EXPECT_EQ(run_info_zip({"/usr/bin/unzip", "-p", bag(), host::ascii_upper(name)}, scratch_),
                  bytes)
            << name;
    EXPECT_TRUE(list_dir(wdir()).empty());
    EXPECT_EQ(list_dir(root_ + "/MAILOUT"), strings{"B0001.ZIP"});
    mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(bag().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// Shell-sensitive characters in host directories and in DOS names, a name
// that unzip would take for its "-x" option (and then extract everything
// under that entry's size limit), and files a DOS search does not yield.
TEST_F(ToolsTest, ToolsPassHostilePathsAndNamesUntouched) {
    const std::string drive = root_ + "/a b'$`;c";
    fs::create_directories(drive + "/MAILOUT");
    fs::create_directories(drive + "/" + work);
    fs::create_directories(drive + "/OUT");
    env_["KVOX_DRIVE_D"] = drive;
    const std::map<std::string, std::string> packed = {{"$A'B`C.{~}", "quotes"},
                                                       {"-x", "dash x"},
                                                       {"-DATA.PKT", noise(20000, 3)},
                                                       {"B0001.PKT", "pkt"}};
    for (const auto& [name, bytes] : packed) write_file(drive + "/" + work + "/" + name, bytes);
    write_file(drive + "/" + work + "/.HIDDEN", "hidden");
    write_file(drive + "/" + work + "/longfilename.txt", "long");

    run_result z = run({kvzip, "/M", "D:\\MAILOUT\\B0001.ZIP", "D:\\" + work + "\\*.*"});
    ASSERT_EQ(z.status, 0) << z.out;
    EXPECT_EQ(z.out.find(root_), std::string::npos) << z.out;
    EXPECT_EQ(list_dir(drive + "/" + work), (strings{".HIDDEN", "longfilename.txt"}));
    EXPECT_EQ(run_info_zip({"/usr/bin/unzip", "-Z1", drive + "/MAILOUT/B0001.ZIP"}, scratch_),
              "$A'B`C.{~}\n-DATA.PKT\n-X\nB0001.PKT\n");

    run_result un = run({kvunzip, "/O", "D:\\MAILOUT\\B0001.ZIP", "D:\\OUT"});
    ASSERT_EQ(un.status, 0) << un.out;
    EXPECT_EQ(un.out.find(root_), std::string::npos) << un.out;
    EXPECT_EQ(list_dir(drive + "/OUT").size(), packed.size());
    for (const auto& [name, bytes] : packed)
        EXPECT_EQ(read_file(drive + "/OUT/" + host::ascii_upper(name)), bytes) << name;
}

// A sysop's defaults for Info-ZIP (UNZIP=-aa converts every file as text,
// ZIP=-l turns line feeds into CR LF) must not reach the bags.
TEST_F(ToolsTest, ToolsIgnoreInfoZipOptionVariables) {
    const std::string packet = "line\nline\n";
    make_bag(bag(), {{"B0001.PKT", packet}});
    env_ = {{"UNZIP", "-aa"}, {"ZIP", "-l"}, {"ZIPOPT", "-l"}, {"UNZIPOPT", "-aa"}};
    run_result un = run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
    ASSERT_EQ(un.status, 0) << un.out;
    EXPECT_EQ(read_file(wdir() + "/B0001.PKT"), packet);
    fs::remove(bag());
    run_result z = run({kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP", "\\" + work + "\\*.*"});
    ASSERT_EQ(z.status, 0) << z.out;
    env_.clear();
    EXPECT_EQ(run_info_zip({"/usr/bin/unzip", "-p", bag(), "B0001.PKT"}, scratch_), packet);
}

TEST_F(ToolsTest, UnzipFindsBagAndDirectoryThroughMismatchedCase) {
    make_bag(bag(), {{"B0001.PKT", "packet"}});
    run_result un = run({kvunzip, "/O", "c:\\mailout\\b0001.zip", "c:\\kvoxwrk.$$$"});
    EXPECT_EQ(un.status, 0) << un.out;
    EXPECT_EQ(un.out.rfind("KVUNZIP: Extracting from c:\\mailout\\b0001.zip\r\n", 0), 0u) << un.out;
    EXPECT_EQ(read_file(wdir() + "/B0001.PKT"), "packet");
}

// ----------------------------------------------------------- kvunzip

TEST_F(ToolsTest, UnzipReplacesFilesOfTheSameNameIgnoringCase) {
    make_bag(bag(), {{"B0001.PKT", "new packet"}, {"README.TXT", "new readme"}});
    write_file(wdir() + "/b0001.pkt", "old packet");
    write_file(wdir() + "/README.TXT", "old readme");
    run_result un = run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
    EXPECT_EQ(un.status, 0) << un.out;
    EXPECT_EQ(list_dir(wdir()), (strings{"B0001.PKT", "README.TXT"}));
    EXPECT_EQ(read_file(wdir() + "/B0001.PKT"), "new packet");
    EXPECT_EQ(read_file(wdir() + "/README.TXT"), "new readme");
}

// A link in DIR named like an entry is replaced, never written through,
// on both decoding paths.
TEST_F(ToolsTest, UnzipReplacesALinkAndNeverWritesThroughIt) {
    const std::string outside = scratch_ + "/OUTSIDE";
    for (const bool old_method : {false, true}) {
        SCOPED_TRACE(old_method ? "imploded" : "deflated");
        write_file(outside, "not yours");
        if (old_method)
            write_file(bag(), kvtest::raw_bag({kvtest::imploded_entry("B0001.PKT", "new packet")}));
        else
            make_bag(bag(), {{"B0001.PKT", "new packet"}});
        fs::create_symlink(outside, wdir() + "/b0001.pkt");
        fs::create_symlink(outside, wdir() + "/B0001.PKT");
        run_result un = run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
        EXPECT_EQ(un.status, 0) << un.out;
        EXPECT_EQ(read_file(outside), "not yours");
        EXPECT_EQ(list_dir(wdir()), strings{"B0001.PKT"});
        struct stat st;
        ASSERT_EQ(lstat((wdir() + "/B0001.PKT").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_file(wdir() + "/B0001.PKT"), "new packet");
        fs::remove(wdir() + "/B0001.PKT");
        fs::remove(bag());
    }
}

// When unzip fails, what it said is in the log, before the entry it could
// not decode is named with its method.
TEST_F(ToolsTest, UnzipsOwnWordsReachTheLog) {
    kvtest::raw_entry lzma = kvtest::stored_entry("B.PKT", "lzma");
    lzma.method = 14;
    write_file(bag(), kvtest::raw_bag({kvtest::stored_entry("A.PKT", "a"), lzma}));
    run_result un = run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
    EXPECT_EQ(un.status, 1);
    EXPECT_EQ(un.err, "");
    const std::size_t said = un.out.find("`LZMA' method not supported");
    const std::size_t named = un.out.find(
        "KVUNZIP: ERROR: C:\\MAILOUT\\B0001.ZIP: entry B.PKT is packed with method 14 (LZMA), "
        "which neither kvunzip nor unzip decodes\r\n");
    EXPECT_NE(said, std::string::npos) << un.out;
    EXPECT_NE(named, std::string::npos) << un.out;
    EXPECT_LT(said, named) << un.out;
    EXPECT_TRUE(list_dir(wdir()).empty());
}

TEST_F(ToolsTest, UnzipDoesNotReplaceAReadOnlyFile) {
    make_bag(bag(), {{"README.TXT", "new readme"}});
    write_file(wdir() + "/readme.txt", "kept");
    chmod((wdir() + "/readme.txt").c_str(), 0444);
    run_result un = run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
    EXPECT_EQ(un.status, 1) << un.out;
    EXPECT_NE(un.out.find("KVUNZIP: ERROR: \\" + work + "\\README.TXT: read-only"),
              std::string::npos)
        << un.out;
    EXPECT_EQ(list_dir(wdir()), strings{"readme.txt"});
    EXPECT_EQ(read_file(wdir() + "/readme.txt"), "kept");
}

// libbz2 is loaded when a bag first holds a bzip2 entry: where it cannot
// be, that entry cannot be decoded, said as such, and nothing is unpacked.
TEST_F(ToolsTest, UnzipWithoutLibbz2SaysSoAndUnpacksNothing) {
    make_bag(bag(), {{"B0001.PKT", std::string(5000, 'p')}, {"README.TXT", "readme"}},
             {"-q", "-Z", "bzip2"});
    const struct {
        const char* library;
        std::string why;
    } cases[] = {
        {"/nonexistent/libbz2.so.1.0",
         "/nonexistent/libbz2.so.1.0: cannot open shared object file"},
        {"libz.so.1", "libz.so.1 has no bzip2 decoder"},
    };
    for (const auto& c : cases) {
        env_["KVOX_SEAM_BZIP2"] = c.library;
        run_result un = run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
        EXPECT_EQ(un.status, 1) << un.out;
        EXPECT_NE(
            un.out.find("KVUNZIP: ERROR: \\" + work + "\\B0001.PKT: cannot decode it: " + c.why),
            std::string::npos)
            << un.out;
        EXPECT_TRUE(list_dir(wdir()).empty()) << c.library;
    }
}

class UnzipRefusal;

struct refusal {
    const char* name;
    std::function<void(UnzipRefusal&)> setup;  // makes the bag or spoils the place
    const char* why;                           // in the error line
    int status = 1;
};

void PrintTo(const refusal& r, std::ostream* os) { *os << r.name; }

class UnzipRefusal : public ToolsTest, public testing::WithParamInterface<refusal> {
public:
    void bag_of(const kvtest::file_list& files,
                const std::vector<std::string>& options = {"-q", "-9"}) {
        make_bag(bag(), files, options);
    }
    void rename(const std::vector<std::pair<std::string, std::string>>& names) {
        rename_entries(bag(), names);
    }
    // A bag of the files `names` that `make` puts into a scratch
    // directory, zipped with `options`.
    void bag_from(const std::function<void(const std::string&)>& make,
                  std::vector<std::string> options, const strings& names) {
        options.insert(options.begin(), "/usr/bin/zip");
        kvtest::make_bag_with(bag(), options, make, names, env());
    }
};

// A refused bag leaves every file where it was, inside DIR and out.
TEST_P(UnzipRefusal, WritesNothing) {
    GetParam().setup(*this);
    const auto before = snapshot(root_);
    run_result un = run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
    EXPECT_EQ(un.status, GetParam().status) << un.out;
    EXPECT_EQ(un.out.rfind("KVUNZIP: Extracting from C:\\MAILOUT\\B0001.ZIP\r\n", 0), 0u) << un.out;
    const std::size_t error = un.out.rfind("KVUNZIP: ERROR: ");
    ASSERT_NE(error, std::string::npos) << un.out;
    EXPECT_NE(un.out.find(GetParam().why, error), std::string::npos) << un.out;
    EXPECT_EQ(un.out.substr(un.out.size() - 2), "\r\n");
    EXPECT_EQ(un.out.find("No error"), std::string::npos) << un.out;
    EXPECT_EQ(un.err, "");  // the caller's console
    EXPECT_EQ(snapshot(root_), before);
}

void one_file(UnzipRefusal& t) { t.bag_of({{"A.TXT", "a"}}); }

// A bag made byte by byte, as a DOS packer writes it.
void raw(UnzipRefusal& t, const std::vector<kvtest::raw_entry>& entries) {
    write_file(t.bag(), kvtest::raw_bag(entries));
}

kvtest::raw_entry with_attributes(kvtest::raw_entry e, std::uint8_t host, std::uint32_t attr) {
    e.host = host;
    e.attr = attr;
    return e;
}

kvtest::raw_entry of_method(const std::string& name, std::uint16_t method) {
    kvtest::raw_entry e = kvtest::stored_entry(name, "some mail\r\n");
    e.method = method;  // the data means nothing in that method: nobody decodes it
    return e;
}

// A bag made by 7-Zip from one file of text with `options`.
void seven_zip(UnzipRefusal& t, const std::vector<std::string>& options) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "Message " + std::to_string(i) + " to All\r\n";
    std::vector<std::string> argv = {"/usr/bin/7z", "a", "-tzip", "-bso0", "-bsp0"};
    argv.insert(argv.end(), options.begin(), options.end());
    kvtest::make_bag_with(
        t.bag(), argv, [&](const std::string& dir) { write_file(dir + "/A.TXT", text); }, {"A.TXT"},
        t.env());
}

INSTANTIATE_TEST_SUITE_P(
    Bags, UnzipRefusal,
    testing::Values(
        refusal{"ParentPath",
                [](UnzipRefusal& t) {
                    one_file(t);
                    t.rename({{"A.TXT", "../X.TXT"}});
                },
                "entry ../X.TXT is not a DOS file name"},
        refusal{"AbsolutePath",
                [](UnzipRefusal& t) {
                    one_file(t);
                    t.rename({{"A.TXT", t.root_ + "/X.TXT"}});
                },
                "X.TXT is not a DOS file name"},
        refusal{"LongName",
                [](UnzipRefusal& t) {
                    t.bag_of({{"LONGFILENAME.TXT", "l"}});
                },
                "entry LONGFILENAME.TXT is not a DOS file name"},
        refusal{"DirectoryEntry",
                [](UnzipRefusal& t) {
                    t.bag_from([](const std::string& s) { fs::create_directory(s + "/SUB"); },
                               {"-q", "-r"}, {"SUB"});
                },
                "entry SUB/ is a directory"},
        refusal{"PathEntry",
                [](UnzipRefusal& t) {
                    one_file(t);
                    t.rename({{"A.TXT", "SUB/A.TXT"}});
                },
                "entry SUB/A.TXT is not a DOS file name"},
        refusal{"NamesEqualIgnoringCase",
                [](UnzipRefusal& t) {
                    t.bag_of({{"a.txt", "1"}, {"A.TXT", "2"}});
                },
                "entries a.txt and A.TXT have the same name"},
        refusal{"SymbolicLink",
                [](UnzipRefusal& t) {
                    t.bag_from(
                        [](const std::string& s) {
                            fs::create_symlink("/etc/passwd", s + "/LINK.TXT");
                        },
                        {"-q", "-y"}, {"LINK.TXT"});
                },
                "entry LINK.TXT is a symbolic link"},
        refusal{"Encrypted",
                [](UnzipRefusal& t) {
                    t.bag_of({{"A.TXT", "secret"}}, {"-q", "-P", "pw"});
                },
                "entry A.TXT is encrypted"},
        refusal{"Truncated",
                [](UnzipRefusal& t) {
                    t.bag_of({{"A.PKT", noise(4000, 1)}});
                    fs::resize_file(t.bag(), fs::file_size(t.bag()) / 2);
                },
                "not a readable ZIP archive"},
        refusal{"DamagedData",
                [](UnzipRefusal& t) {
                    std::string text;
                    for (int i = 0; i < 4000; ++i) text += std::to_string(i * 7919 % 10007) + " ";
                    t.bag_of({{"A.PKT", text}});
                    std::string bytes = read_file(t.bag());
                    bytes[bytes.size() / 2] ^= 0x55;
                    write_file(t.bag(), bytes);
                },
                "\\KVOXWRK.$$$\\A.PKT: "},
        refusal{"DamagedCrc",
                [](UnzipRefusal& t) {
                    kvtest::raw_entry e = kvtest::stored_entry("A.PKT", "packet");
                    e.data = "packed";  // the CRC of other bytes of that size
                    raw(t, {e});
                },
                "\\A.PKT: damaged"},
        refusal{"DamagedCrcOfAnOldMethod",
                [](UnzipRefusal& t) {
                    kvtest::raw_entry e = kvtest::shrunk_entry("A.PKT", "packet");
                    e.data = "packed";
                    raw(t, {kvtest::stored_entry("B.PKT", "fine"), e});
                },
                "unzip ended with status"},
        refusal{"DosDeviceName",
                [](UnzipRefusal& t) {
                    t.bag_of({{"CON", "c"}});
                },
                "entry CON is a DOS device name"},
        refusal{"DosDeviceNameWithExtension",
                [](UnzipRefusal& t) {
                    t.bag_of({{"nul.pkt", "n"}});
                },
                "entry nul.pkt is a DOS device name"},
        refusal{"DosSerialPort",
                [](UnzipRefusal& t) {
                    t.bag_of({{"A.TXT", "a"}, {"COM1.TXT", "c"}});
                },
                "entry COM1.TXT is a DOS device name"},
        refusal{"DosPrinterPort",
                [](UnzipRefusal& t) {
                    t.bag_of({{"Lpt9", "l"}});
                },
                "entry Lpt9 is a DOS device name"},
        refusal{"DosClock",
                [](UnzipRefusal& t) {
                    t.bag_of({{"CLOCK$.DAT", "c"}});
                },
                "entry CLOCK$.DAT is a DOS device name"},
        refusal{
            "DosAuxAndPrn",
            [](UnzipRefusal& t) {
                raw(t, {kvtest::stored_entry("AUX.PKT", "a"), kvtest::stored_entry("PRN", "p")});
            },
            "is a DOS device name"},
        refusal{"VolumeLabel",
                [](UnzipRefusal& t) {
                    raw(t, {with_attributes(kvtest::stored_entry("MAILDISK", ""), 0, 0x08)});
                },
                "entry MAILDISK is a volume label"},
        refusal{"DirectoryByDosAttribute",
                [](UnzipRefusal& t) {
                    raw(t, {with_attributes(kvtest::stored_entry("SUB", ""), 0, 0x10)});
                },
                "entry SUB is a directory"},
        refusal{"DirectoryByUnixMode",
                [](UnzipRefusal& t) {
                    raw(t, {with_attributes(kvtest::stored_entry("SUB", ""), 3, 040755u << 16)});
                },
                "entry SUB is a directory"},
        refusal{"LinkByUnixMode",
                [](UnzipRefusal& t) {
                    raw(t, {with_attributes(kvtest::stored_entry("LINK", "/etc/passwd"), 3,
                                            0120777u << 16)});
                },
                "entry LINK is a symbolic link"},
        refusal{"EncryptedBy7Zip",
                [](UnzipRefusal& t) {
                    seven_zip(t, {"-ppw", "-mem=AES256"});
                },
                "entry A.TXT is encrypted"},
        refusal{"EncryptedByBsdtar",
                [](UnzipRefusal& t) {
                    kvtest::make_bag_with(
                        t.bag(),
                        {"/usr/bin/bsdtar", "--format", "zip", "--options",
                         "zip:encryption=zipcrypt", "--passphrase", "pw", "-cf"},
                        [](const std::string& dir) { write_file(dir + "/A.TXT", "secret"); },
                        {"A.TXT"}, t.env());
                },
                "entry A.TXT is encrypted"},
        refusal{
            "Lzma", [](UnzipRefusal& t) { seven_zip(t, {"-mm=LZMA"}); },
            "entry A.TXT is packed with method 14 (LZMA), which neither kvunzip nor unzip decodes"},
        refusal{"Ppmd", [](UnzipRefusal& t) { seven_zip(t, {"-mm=PPMd"}); },
                "entry A.TXT is packed with method 98 (PPMd)"},
        refusal{"Reduced",
                [](UnzipRefusal& t) {
                    raw(t, {kvtest::stored_entry("A.PKT", "fine"), of_method("B.PKT", 2),
                            of_method("C.PKT", 5)});
                },
                // both named, in the bag's order
                "entry C.PKT is packed with method 5 (reduced)"},
        refusal{"ReplacesADirectory",
                [](UnzipRefusal& t) {
                    one_file(t);
                    fs::create_directory(t.wdir() + "/a.txt");
                },
                "\\KVOXWRK.$$$\\A.TXT: a directory of that name is in the way"},
        refusal{"NotAZip", [](UnzipRefusal& t) { write_file(t.bag(), "Just a text file.\r\n"); },
                "not a readable ZIP archive"},
        refusal{"EmptyZip",
                [](UnzipRefusal& t) {
                    one_file(t);
                    t.run_info_zip({"/usr/bin/zip", "-q", "-d", t.bag(), "A.TXT"}, t.scratch_);
                },
                "the bag holds no files"},
        refusal{"BagMissing", [](UnzipRefusal&) {}, "C:\\MAILOUT\\B0001.ZIP: not found"},
        refusal{"BagIsDirectory", [](UnzipRefusal& t) { fs::create_directory(t.bag()); },
                "C:\\MAILOUT\\B0001.ZIP: not a file"},
        refusal{"DirIsSymbolicLink",
                [](UnzipRefusal& t) {
                    one_file(t);
                    fs::create_directory(t.root_ + "/ELSE");
                    fs::remove(t.wdir());
                    fs::create_directory_symlink(t.root_ + "/ELSE", t.wdir());
                },
                "\\KVOXWRK.$$$: not a directory"},
        refusal{"DirIsFile",
                [](UnzipRefusal& t) {
                    one_file(t);
                    fs::remove(t.wdir());
                    write_file(t.wdir(), "file");
                },
                "\\KVOXWRK.$$$: not a directory"},
        refusal{"DirMissing",
                [](UnzipRefusal& t) {
                    one_file(t);
                    fs::remove(t.wdir());
                },
                "\\KVOXWRK.$$$: directory not found"},
        // unzip is needed for the old methods only.
        refusal{
            "UnzipMissing",
            [](UnzipRefusal& t) {
                raw(t, {kvtest::stored_entry("A.PKT", "a"), kvtest::imploded_entry("B.PKT", "b")});
                t.env_["KVOX_UNZIP"] = t.scratch_ + "/no-such-unzip";
            },
            "cannot run unzip", 3}),
    [](const testing::TestParamInfo<refusal>& p) { return p.param.name; });

// ------------------------------------------------- bags from elsewhere

// Bags as packers nobody here knows write them, made byte by byte: a
// central entry whose comment ends in what looks like a zip64 locator,
// extra fields that cannot be walked, local headers leaving their sizes to
// a data descriptor, true zip64 end records; and bags whose headers do not
// hang together or that are encrypted with WinZip's AES.  Those are
// refused and leave everything as it was; the rest give back their file.
struct foreign {
    const char* name;
    std::function<std::string()> make;
    int status;        // 0: A.TXT comes out
    std::string line;  // a line of the log, in full
};

void PrintTo(const foreign& f, std::ostream* os) { *os << f.name; }

class UnzipForeign : public ToolsTest, public testing::WithParamInterface<foreign> {};

const std::string foreign_text = "Area NETMAIL, a line to deflate, a line to deflate\r\n";

kvtest::raw_entry deflated_a() {
    kvtest::raw_entry e = kvtest::stored_entry("A.TXT", foreign_text);
    e.method = 8;
    e.packed = kvtest::deflate_literals(foreign_text);
    return e;
}

std::string foreign_bag(const std::function<void(kvtest::raw_entry&)>& change,
                        const kvtest::raw_layout& layout = {}) {
    kvtest::raw_entry e = deflated_a();
    change(e);
    return kvtest::raw_bag({e}, layout);
}

// A "UT" block of length 0, then a block whose length runs far past the
// field.
const std::string ut_then_overrun =
    kvtest::extra_block(0x5455, "") + std::string("ux\xff\x7f", 4) + "1234";
// A zip64 field of the given values.
using kvtest::zip64_field;

const std::string refused =
    "KVUNZIP: ERROR: C:\\MAILOUT\\B0001.ZIP: not a readable ZIP archive (damaged)";

TEST_P(UnzipForeign, IsReadAsInfoZipReadsIt) {
    write_file(bag(), GetParam().make());
    const auto before = snapshot(root_);
    run_result un = run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
    EXPECT_EQ(un.status, GetParam().status) << un.out;
    EXPECT_NE(un.out.find("\r\n" + GetParam().line + "\r\n"), std::string::npos) << un.out;
    EXPECT_EQ(un.out.find("No error"), std::string::npos) << un.out;
    EXPECT_EQ(un.err, "");
    if (GetParam().status == 0) {
        EXPECT_EQ(list_dir(wdir()), strings{"A.TXT"});
        EXPECT_EQ(read_file(wdir() + "/A.TXT"), foreign_text);
    } else {
        EXPECT_EQ(snapshot(root_), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bags, UnzipForeign,
    testing::Values(
        foreign{"LocatorSignatureInAnEntryComment",
                [] {
                    return foreign_bag([](kvtest::raw_entry& e) {
                        e.comment = std::string("PK\6\7") + std::string(16, '\0');
                    });
                },
                0, "KVUNZIP: 1 file extracted"},
        foreign{"TrueZip64EndRecords",
                [] { return foreign_bag([](kvtest::raw_entry&) {}, {.zip64 = true}); }, 0,
                "KVUNZIP: 1 file extracted"},
        foreign{
            "ExtraFieldRunningPastItsEnd",
            [] { return foreign_bag([](kvtest::raw_entry& e) { e.extra = ut_then_overrun; }); }, 0,
            "KVUNZIP: WARNING: C:\\MAILOUT\\B0001.ZIP: entry A.TXT: its extra field cannot be read, ignored"},
        foreign{
            "ExtraFieldOfGarbage",
            [] {
                return foreign_bag(
                    [](kvtest::raw_entry& e) { e.extra = "\xde\xad\xbe\xef garbage"; });
            },
            0,
            "KVUNZIP: WARNING: C:\\MAILOUT\\B0001.ZIP: entry A.TXT: its extra field cannot be read, ignored"},
        foreign{"DataDescriptorWithPartialLocalSizes",
                [] { return foreign_bag([](kvtest::raw_entry& e) { e.descriptor = true; }); }, 0,
                " Extracting: A.TXT"},
        foreign{"Zip64SizeHiddenByAnExtraFieldThatCannotBeRead",
                [] {
                    return foreign_bag([](kvtest::raw_entry& e) {
                        e.declared = 0xFFFFFFFF;
                        e.extra = ut_then_overrun + zip64_field({foreign_text.size()});
                    });
                },
                1, refused},
        foreign{"LocalMethodDeflatedCentralStored",
                [] {
                    kvtest::raw_entry e = kvtest::stored_entry("A.TXT", foreign_text);
                    e.local_method = 8;
                    return kvtest::raw_bag({e});
                },
                1, refused},
        foreign{"GapBeforeTheEndRecord",
                [] { return foreign_bag([](kvtest::raw_entry&) {}, {.gap = "garbage"}); }, 1,
                refused},
        foreign{"Zip64EndRecordCountsDiffer",
                [] {
                    std::string b = foreign_bag([](kvtest::raw_entry&) {}, {.zip64 = true});
                    b[b.rfind("PK\6\6") + 32] = 2;  // entries in all
                    return b;
                },
                1, refused},
        // The size saturated in both headers; the local header's second
        // zip64 field says another.
        foreign{"LocalZip64FieldTwice",
                [] {
                    return foreign_bag([](kvtest::raw_entry& e) {
                        e.declared = 0xFFFFFFFF;
                        e.extra = zip64_field({foreign_text.size()});
                        e.local_extra = e.extra + zip64_field({7});
                    });
                },
                1, refused},
        foreign{"WinZipAes",
                [] {
                    return foreign_bag([](kvtest::raw_entry& e) {
                        e.method = 99;
                        e.flags = 0x01;
                        e.extra = e.local_extra =
                            kvtest::extra_block(0x9901, std::string("\2\0AE\3\x08\0", 7));
                    });
                },
                1, "KVUNZIP: ERROR: C:\\MAILOUT\\B0001.ZIP: entry A.TXT is encrypted"}),
    [](const testing::TestParamInfo<foreign>& p) { return p.param.name; });

// ------------------------------------------------- bags of real producers

// The files every producer packs: text, a packet, bytes that do not
// compress, an empty file, and names that only look like DOS devices.
const std::map<std::string, std::string>& packed_files() {
    static const std::map<std::string, std::string> files = [] {
        std::string text, packet;
        for (int i = 0; i < 300; ++i) text += "Area NETMAIL line " + std::to_string(i) + "\r\n";
        for (int i = 0; i < 700; ++i)
            packet += "Message " + std::to_string(i * 7919 % 10007) + " to All\r\n";
        return std::map<std::string, std::string>{
            {"README.TXT", text}, {"B0001.PKT", packet},      {"DATA.BIN", noise(5000, 11)},
            {"EMPTY", ""},        {"COM0.TXT", "not a port"}, {"NULL", "not the device"}};
    }();
    return files;
}

// Python's zipfile: ZipFile.write (deflated), writestr (stored, a mode
// without file-type bits), writestr bzip2, and open() to write (stored); to
// "-" it writes to standard output, a pipe, so that every entry has a data
// descriptor.
const char* const python_zip = R"(
import sys, zipfile
mode, bag, names = sys.argv[1], sys.argv[2], sys.argv[3:]
method = {"write": zipfile.ZIP_DEFLATED, "writestr": zipfile.ZIP_STORED,
          "bzip2": zipfile.ZIP_BZIP2, "open": zipfile.ZIP_STORED}[mode]
with zipfile.ZipFile(sys.stdout.buffer if bag == "-" else bag, "w", method) as z:
    for n in names:
        if mode == "write":
            z.write(n)
        elif mode == "open":
            with z.open(n, "w") as f, open(n, "rb") as src:
                f.write(src.read())
        else:
            with open(n, "rb") as src:
                z.writestr(n, src.read())
)";

class UnzipProducer;

struct producer {
    const char* name;
    // A program given the bag and then the names, run in the staging
    // directory; or else `make`.
    std::vector<std::string> argv;
    // Makes the bag at host path `bag` of the files `names` in `staging`.
    std::function<void(UnzipProducer&, const std::string& bag, const std::string& staging,
                       const std::vector<std::string>& names)>
        make = nullptr;
    bool one_file = false;  // the producer packs B0001.PKT alone
};

void PrintTo(const producer& p, std::ostream* os) { *os << p.name; }

class UnzipProducer : public ToolsTest, public testing::WithParamInterface<producer> {
public:
    // `argv`, then the bag, then the names.
    void tool(std::vector<std::string> argv, const std::string& bag, const std::string& staging,
              const std::vector<std::string>& names) {
        argv.push_back(bag);
        argv.insert(argv.end(), names.begin(), names.end());
        run_info_zip(argv, staging);
    }
    // `argv` and the names, its standard output into the bag through a pipe.
    void to_pipe(const std::string& command, const std::string& bag, const std::string& staging,
                 const std::vector<std::string>& names) {
        std::vector<std::string> argv = {"/bin/sh", "-c", command + " \"$@\" | cat > \"$0\"", bag};
        argv.insert(argv.end(), names.begin(), names.end());
        run_info_zip(argv, staging);
    }
    void python(const std::string& mode, const std::string& bag, const std::string& staging,
                const std::vector<std::string>& names) {
        write_file(scratch_ + "/zip.py", python_zip);
        if (bag == "-")
            to_pipe("python3 '" + scratch_ + "/zip.py' " + mode + " -", bag_path(), staging, names);
        else
            tool({"/usr/bin/env", "python3", scratch_ + "/zip.py", mode}, bag, staging, names);
    }
    std::string bag_path() const { return bag(); }
};

// A DOS packer's bag: host 0, version 1.0, the 1.x methods, the read-only
// attribute on README.TXT.
void dos_packer(const std::string& bag) {
    const auto& f = packed_files();
    kvtest::raw_entry readme = kvtest::imploded_entry("README.TXT", f.at("README.TXT"), 0x06);
    readme.attr = 0x21;
    write_file(
        bag, kvtest::raw_bag({readme, kvtest::imploded_entry("B0001.PKT", f.at("B0001.PKT"), 0x00),
                              kvtest::imploded_entry("DATA.BIN", f.at("DATA.BIN"), 0x02),
                              kvtest::stored_entry("EMPTY", ""),
                              kvtest::imploded_entry("COM0.TXT", f.at("COM0.TXT"), 0x04),
                              kvtest::shrunk_entry("NULL", f.at("NULL"))}));
}

// Each bag gives back exactly its files, whatever made it, with the log
// lines of a good bag; the DOS packer's read-only file stays read-only, and
// its files keep the bag's date.
TEST_P(UnzipProducer, GivesBackExactlyItsFiles) {
    const kvtest::temp_dir staging_dir;  // the producer's files
    const std::string& staging = staging_dir.path;
    std::map<std::string, std::string> want;
    for (const auto& [name, bytes] : packed_files())
        if (!GetParam().one_file || name == "B0001.PKT") want[name] = bytes;
    std::vector<std::string> names;
    for (const auto& [name, bytes] : want) {
        write_file(staging + "/" + name, bytes);
        names.push_back(name);
    }
    if (GetParam().make)
        GetParam().make(*this, bag(), staging, names);
    else
        tool(GetParam().argv, bag(), staging, names);

    run_result un = run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
    EXPECT_EQ(un.status, 0) << un.out;
    EXPECT_EQ(un.err, "");
    std::set<std::string> lines;
    std::istringstream out(un.out);
    for (std::string line; std::getline(out, line);) lines.insert(line);
    std::set<std::string> expected = {"KVUNZIP: Extracting from C:\\MAILOUT\\B0001.ZIP\r",
                                      "KVUNZIP: " + std::to_string(want.size()) +
                                          (want.size() == 1 ? " file" : " files") + " extracted\r"};
    for (const auto& [name, bytes] : want) expected.insert(" Extracting: " + name + "\r");
    EXPECT_EQ(lines, expected) << un.out;
    strings wanted_names;  // sorted, as want holds them
    for (const auto& [name, bytes] : want) wanted_names.push_back(name);
    EXPECT_EQ(list_dir(wdir()), wanted_names);
    for (const auto& [name, bytes] : want)
        EXPECT_TRUE(read_file(wdir() + "/" + name) == bytes) << name;
    if (std::string(GetParam().name) == "DosPacker") {
        for (const auto& [name, bytes] : want) {
            struct stat st;
            ASSERT_EQ(stat((wdir() + "/" + name).c_str(), &st), 0);
            EXPECT_EQ((st.st_mode & 0222) == 0, name == "README.TXT") << name;
            struct tm when;
            localtime_r(&st.st_mtime, &when);
            EXPECT_EQ(when.tm_year + 1900, 1994) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bags, UnzipProducer,
    testing::Values(
        producer{"InfoZipStored", {"/usr/bin/zip", "-q", "-0"}},
        producer{"InfoZipDeflated", {"/usr/bin/zip", "-q", "-9"}},
        // stores what does not compress, deflates the rest
        producer{"InfoZipMixed", {"/usr/bin/zip", "-q"}},
        producer{"InfoZipBzip2", {"/usr/bin/zip", "-q", "-Z", "bzip2"}},
        producer{"InfoZipZip64", {"/usr/bin/zip", "-q", "-fz"}},
        producer{"InfoZipToAPipe",
                 {},
                 [](UnzipProducer& t, auto& b, auto& s, auto& n) {
                     t.to_pipe("/usr/bin/zip -q -", b, s, n);
                 }},
        producer{"PythonWrite",
                 {},
                 [](UnzipProducer& t, auto& b, auto& s, auto& n) { t.python("write", b, s, n); }},
        producer{
            "PythonWritestr",
            {},
            [](UnzipProducer& t, auto& b, auto& s, auto& n) { t.python("writestr", b, s, n); }},
        producer{"PythonBzip2",
                 {},
                 [](UnzipProducer& t, auto& b, auto& s, auto& n) { t.python("bzip2", b, s, n); }},
        producer{"PythonWriteToAPipe",
                 {},
                 [](UnzipProducer& t, auto&, auto& s, auto& n) { t.python("write", "-", s, n); }},
        producer{"PythonOpenToAPipe",
                 {},
                 [](UnzipProducer& t, auto&, auto& s, auto& n) { t.python("open", "-", s, n); }},
        producer{"BsdtarDeflated", {"/usr/bin/bsdtar", "--format", "zip", "-cf"}},
        producer{
            "BsdtarStored",
            {"/usr/bin/bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf"}},
        producer{"SevenZipDeflated",
                 {"/usr/bin/7z", "a", "-tzip", "-bso0", "-bsp0", "-mm=Deflate"}},
        producer{"SevenZipStored", {"/usr/bin/7z", "a", "-tzip", "-bso0", "-bsp0", "-mm=Copy"}},
        producer{"SevenZipBzip2", {"/usr/bin/7z", "a", "-tzip", "-bso0", "-bsp0", "-mm=BZip2"}},
        // Deflate64: decoded by unzip
        producer{"SevenZipDeflate64",
                 {"/usr/bin/7z", "a", "-tzip", "-bso0", "-bsp0", "-mm=Deflate64"}},
        // host 255, attribute 0
        producer{"PigzHost255",
                 {},
                 [](UnzipProducer& t, auto& b, auto& s, auto&) {
                     t.to_pipe("/usr/bin/pigz -K -c B0001.PKT", b, s, {});
                 },
                 true},
        producer{"DosPacker", {}, [](UnzipProducer&, auto& b, auto&, auto&) { dos_packer(b); }},
        // host 10, which Info-ZIP takes for TOPS-20, attribute 0
        producer{"Tops20Host",
                 {},
                 [](UnzipProducer&, auto& b, auto&, auto&) {
                     const auto& f = packed_files();
                     std::vector<kvtest::raw_entry> entries;
                     for (const auto& [name, bytes] : f) {
                         kvtest::raw_entry e = kvtest::stored_entry(name, bytes);
                         e.host = 10;
                         e.attr = 0;
                         entries.push_back(e);
                     }
                     write_file(b, kvtest::raw_bag(entries));
                 }}),
    [](const testing::TestParamInfo<producer>& p) { return p.param.name; });

// An archive may declare sizes other than what its data unpacks to, and
// unzip itself accepts both lies.  Decoded here, a file is read no further
// than one byte past its declared size; decoded by unzip (Deflate64 here,
// whose decoder runs to the end of its stream), it is stopped by the size
// limit.  Either way the lie is found before any file reaches DIR.  (The
// test rewrites the two size fields of the only entry.)
TEST_F(ToolsTest, UnzipHoldsEachFileToItsDeclaredSize) {
    const std::string zeros(800000, '\0');
    const struct {
        const char* what;
        std::string bag;  // an 800,000-byte Z.DAT
        std::uint32_t declared;
        const char* why;
    } cases[] = {
        {"deflated, declared short", "", 1000,
         "\\Z.DAT: more data than the 1000 bytes the bag declares"},
        {"deflated, declared long", "", 900000,
         "\\Z.DAT: 800000 bytes extracted, the bag declares 900000"},
        {"deflate64, declared short", "9", 1000, "unzip ended with status"},
        {"deflate64, declared long", "9", 900000,
         "\\Z.DAT: 800000 bytes extracted, the bag declares 900000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.bag.empty()) {
            make_bag(bag(), {{"Z.DAT", zeros}});
        } else {
            kvtest::raw_entry e = kvtest::stored_entry("Z.DAT", zeros);
            e.method = 9;
            e.packed = kvtest::deflate_literals(zeros);
            write_file(bag(), kvtest::raw_bag({e}));
        }
        std::string bytes = read_file(bag());
        const std::size_t central = bytes.rfind("PK\1\2");
        ASSERT_NE(central, std::string::npos);
        for (std::size_t at : {std::size_t{22}, central + 24})
            kvtest::set_le(bytes, at, c.declared, 4);
        write_file(bag(), bytes);

        run_result un = run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
        EXPECT_EQ(un.status, 1) << un.out;
        EXPECT_NE(un.out.find(c.why), std::string::npos) << un.out;
        EXPECT_TRUE(list_dir(wdir()).empty());
        fs::remove(bag());
    }
}

// Free space is measured on DIR's own file system: a small tmpfs.
TEST_F(ToolsTest, UnzipRefusesABagLargerThanTheFreeSpace) {
    if (mount("tmpfs", wdir().c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): needs root";
    mounted_ = wdir();
    struct {
        std::size_t size;
        int status;
    } cases[] = {{6 << 20, 0}, {9 << 20, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        make_bag(bag(), {{"BIG.PKT", std::string(c.size, 'x')}});
        run_result un = run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
        EXPECT_EQ(un.status, c.status) << un.out;
        if (c.status == 0) {
            EXPECT_EQ(fs::file_size(wdir() + "/BIG.PKT"), c.size);
            fs::remove(wdir() + "/BIG.PKT");
        } else {
            EXPECT_NE(un.out.find("ERROR: C:\\MAILOUT\\B0001.ZIP: needs "), std::string::npos)
                << un.out;
            EXPECT_TRUE(list_dir(wdir()).empty());
        }
        fs::remove(bag());
    }
}

// ------------------------------------------------------------- kvzip

struct zip_failure {
    const char* name;
    std::function<void(ToolsTest&)> setup;
    const char* why;
    int status = 1;
    bool files = true;  // the work directory holds B0001.PKT and README.TXT
};

void PrintTo(const zip_failure& f, std::ostream* os) { *os << f.name; }

class ZipFailure : public ToolsTest, public testing::WithParamInterface<zip_failure> {};

// A failed pack keeps the files and leaves no bag of its own, nor anything
// of its scratch directory.
TEST_P(ZipFailure, KeepsFilesAndLeavesNoBag) {
    if (GetParam().files) {
        write_file(wdir() + "/B0001.PKT", noise(3000, 5));
        write_file(wdir() + "/README.TXT", "readme");
    }
    GetParam().setup(*this);
    const auto before = snapshot(root_);
    run_result z = run({kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP", "\\" + work + "\\*.*"});
    EXPECT_EQ(z.status, GetParam().status) << z.out;
    const std::size_t error = z.out.rfind("KVZIP: ERROR: ");
    ASSERT_NE(error, std::string::npos) << z.out;
    EXPECT_NE(z.out.find(GetParam().why, error), std::string::npos) << z.out;
    EXPECT_EQ(z.err, "");  // the caller's console
    EXPECT_EQ(z.out.find(" Testing: OK"), std::string::npos) << z.out;
    EXPECT_EQ(snapshot(root_), before);
}

// Info-ZIP's unzip, standing in for the check of the new bag.
std::string unzip_that(ToolsTest& t, const std::string& body) { return t.script("unzip", body); }

INSTANTIATE_TEST_SUITE_P(
    Packs, ZipFailure,
    testing::Values(
        zip_failure{"NoFileMatches", [](ToolsTest&) {}, "\\KVOXWRK.$$$\\*.*: no files match", 1,
                    false},
        zip_failure{"NamesEqualIgnoringCase",
                    [](ToolsTest& t) { write_file(t.wdir() + "/readme.txt", "twin"); },
                    "files README.TXT and readme.txt have the same name"},
        zip_failure{"BagExists",
                    [](ToolsTest& t) { write_file(t.root_ + "/MAILOUT/b0001.zip", "old"); },
                    "C:\\MAILOUT\\B0001.ZIP: already exists"},
        zip_failure{"TestFails",
                    [](ToolsTest& t) { t.env_["KVOX_UNZIP"] = unzip_that(t, "exit 2"); },
                    "test of the new bag failed: unzip ended with status 2"},
        // unzip's warnings (status 1) are no pass either.
        zip_failure{"TestWarns",
                    [](ToolsTest& t) {
                        t.env_["KVOX_UNZIP"] = unzip_that(t, "/usr/bin/unzip \"$@\"; exit 1");
                    },
                    "test of the new bag failed: unzip ended with status 1"},
        zip_failure{"TestKilled",
                    [](ToolsTest& t) { t.env_["KVOX_UNZIP"] = unzip_that(t, "kill -9 $$"); },
                    "test of the new bag failed: unzip was stopped by signal 9"},
        zip_failure{"UnzipMissing",
                    [](ToolsTest& t) { t.env_["KVOX_UNZIP"] = t.scratch_ + "/no-such-unzip"; },
                    "cannot run unzip", 3},
        // A write of the new bag fails (here at a file size limit, as on a
        // full disk) after the first file's header.
        zip_failure{"WriteFails", [](ToolsTest& t) { t.file_size_limit_ = 1000; },
                    "C:\\MAILOUT\\B0001.ZIP: cannot write the new bag: File too large"}),
    [](const testing::TestParamInfo<zip_failure>& p) { return p.param.name; });

// Every kind of data through kvzip, whichever method it picks for each,
// and back through Info-ZIP's unzip byte for byte: the window edges of
// Implode (4 KB and 8 KB), data that does not compress, runs of one byte,
// packet headers and text, a few MB.
TEST_F(ToolsTest, ZipRoundTripsEveryKindOfDataThroughUnzip) {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += "Line " + std::to_string(i * 7919 % 1009) + " of the quoted mail, SEEN-BY: 1/" +
                std::to_string(i % 97) + "\r\n";
    std::string header;  // a type-2 packet header: binary words, then names
    for (int i = 0; i < 58; ++i) header += static_cast<char>(i % 3 == 0 ? 0 : i * 37);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"EMPTY", ""},
        {"ONE", "x"},
        {"TWO", "xy"},
        {"SAME.DAT", std::string(200000, 'a')},
        {"NOISE.DAT", noise(100000, 11)},
        {"TEXT.TXT", text},
        {"HEADER.PKT", header + text.substr(0, 5000)},
        {"W4095", text.substr(0, 4095)},
        {"W4096", text.substr(0, 4096)},
        {"W4097", text.substr(0, 4097)},
        {"W8191", noise(8191, 3)},
        {"W8192", text.substr(0, 8192)},
        {"W8193", std::string(8192, 'q') + "r"},
        {"PERIOD.DAT",
         [] {  // repeats at just beyond the larger window
             std::string unit = noise(8193, 5), s;
             while (s.size() < 100000) s += unit;
             return s;
         }()},
        {"BIG.DAT",
         [&] {
             std::string s;
             for (int i = 0; s.size() < (3u << 20); ++i)
                 s += text.substr(i % 1000, 2000) + noise(100, i);
             return s;
         }()},
    };
    for (const auto& [name, bytes] : cases) write_file(wdir() + "/" + name, bytes);
    run_result z = run({kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP", "\\" + work + "\\*.*"});
    ASSERT_EQ(z.status, 0) << z.out;
    const std::string bytes = read_file(bag());
    EXPECT_EQ(kvtest::one_x_problems(bytes), "");
    std::vector<kvtest::zip_header> entries;
    ASSERT_EQ(kvtest::read_headers(bytes, entries), "");
    EXPECT_EQ(entries.size(), cases.size());
    const auto how = kvtest::packing_notes(bytes);
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run_info_zip({"/usr/bin/unzip", "-p", bag(), name}, scratch_), data);
        EXPECT_NE(z.out.find(" Adding: " + name + " " + how.at(name) + "\r\n"), std::string::npos);
    }
    // Packed on several threads or not, the bag and the log hold the files
    // in the order of the search.
    std::vector<std::string> in_order;
    for (const auto& c : cases) in_order.push_back(c.first);
    std::sort(in_order.begin(), in_order.end());
    std::size_t at = 0;
    for (std::size_t i = 0; i < entries.size() && i < in_order.size(); ++i) {
        EXPECT_EQ(entries[i].name, in_order[i]);
        const std::size_t line = z.out.find(" Adding: " + in_order[i] + " ", at);
        EXPECT_NE(line, std::string::npos) << in_order[i] << " out of order";
        at = line == std::string::npos ? at : line;
    }
    run_info_zip({"/usr/bin/unzip", "-tqq", bag()}, scratch_);
    // No method may cost more than storing.
    for (const auto& e : entries) EXPECT_LE(e.packed, e.size) << e.name;
}

// The same over generated data: files of mixed kinds (text with repeats,
// runs, noise, pieces of each) and sizes, seeded, a bag per seed.
TEST_F(ToolsTest, ZipRoundTripsGeneratedData) {
    const std::vector<std::string> words = {"AREA:",  "SEEN-BY:",   " * Origin:", "\r\n",
                                            " > ",    "mail",       "the",        "of",
                                            "packet", "\x01MSGID:", "1:234/5"};
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 r(seed);
        auto below = [&](std::size_t n) { return static_cast<std::size_t>(r() % n); };
        std::map<std::string, std::string> made;
        const std::size_t count = 1 + below(6);
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t size = below(4) == 0   ? below(20)
                                     : below(9) == 0 ? 8190 + below(6)
                                                     : below(120000);
            std::string data;
            while (data.size() < size) {
                switch (below(4)) {
                case 0: data += words[below(words.size())]; break;
                case 1: data += std::string(1 + below(300), static_cast<char>(r())); break;
                case 2: data += noise(1 + below(500), r()); break;
                default:  // a repeat of something earlier, near or far
                    if (!data.empty()) {
                        const std::size_t from =
                            data.size() - 1 - below(std::min<std::size_t>(data.size(), 9000));
                        data += data.substr(from, 3 + below(400));
                    }
                }
            }
            data.resize(size);
            made["F" + std::to_string(i) + ".DAT"] = data;
        }
        for (const auto& [name, data] : made) write_file(wdir() + "/" + name, data);
        run_result z = run({kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP", "\\" + work + "\\*.*"});
        ASSERT_EQ(z.status, 0) << z.out;
        EXPECT_EQ(kvtest::one_x_problems(read_file(bag())), "");
        for (const auto& [name, data] : made)
            EXPECT_TRUE(run_info_zip({"/usr/bin/unzip", "-p", bag(), name}, scratch_) == data)
                << name;
        fs::remove(bag());
    }
}

// The headers as a DOS packer of version 1.x wrote them: 1.0 on MS-DOS,
// upper-case names, the file's DOS time (in local time, two-second steps,
// nothing before 1980), archive, and read-only for a file without owner
// write permission; no extra fields, no data descriptor.
TEST_F(ToolsTest, ZipWritesDosNamesTimesAndAttributes) {
    struct stamp {
        const char* name;
        std::time_t mtime;  // UTC, the zone of the run
        unsigned time, date;
        mode_t mode;
        std::uint32_t attributes;
    } cases[] = {
        // 2026-12-22 06:49:49 UTC: the odd second goes down to 48.
        {"lower.pkt", 1797922189, 6u << 11 | 49u << 5 | 24u, 46u << 9 | 12u << 5 | 22u, 0644, 0x20},
        {"READONLY.PKT", 1797922189, 6u << 11 | 49u << 5 | 24u, 46u << 9 | 12u << 5 | 22u, 0444,
         0x21},
        // 1994-01-03 09:05:06
        {"Mixed.Txt", 757587906, 9u << 11 | 5u << 5 | 3u, 14u << 9 | 1u << 5 | 3u, 0600, 0x20},
        // 1970: before DOS time begins
        {"OLD", 86400, 0, 1u << 5 | 1u, 0400, 0x21},
    };
    for (const auto& c : cases) {
        const std::string path = wdir() + "/" + c.name;
        write_file(path, std::string(100, 'z'));
        const struct timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }
    env_["TZ"] = "UTC";
    run_result z = run({kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP", "\\" + work + "\\*.*"});
    ASSERT_EQ(z.status, 0) << z.out;
    const std::string bytes = read_file(bag());
    std::vector<kvtest::zip_header> entries;
    ASSERT_EQ(kvtest::read_headers(bytes, entries), "");
    std::map<std::string, kvtest::zip_header> by_name;
    for (const auto& e : entries) by_name[e.name] = e;
    ASSERT_EQ(by_name.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(by_name.count(host::ascii_upper(c.name)), 1u);
        const kvtest::zip_header& e = by_name[host::ascii_upper(c.name)];
        EXPECT_EQ(e.made_by, 0x000Au);
        EXPECT_EQ(e.needed, 10u);
        EXPECT_EQ(e.local_needed, 10u);
        EXPECT_EQ(e.time, c.time);
        EXPECT_EQ(e.date, c.date);
        EXPECT_EQ(e.attributes, c.attributes);
        EXPECT_EQ(e.flags & 0x0008u, 0u);
        EXPECT_EQ(e.size, 100u);
    }
    // Nothing but the headers, the names and the data: no extra field, no
    // comment anywhere.
    std::size_t expected = 22;
    for (const auto& e : entries) expected += 30 + 46 + 2 * e.name.size() + e.packed;
    EXPECT_EQ(bytes.size(), expected);
}

// A bag that appears under BAG's name while the new one is checked is
// neither replaced nor removed; the files stay.
TEST_F(ToolsTest, ZipNeverReplacesABagThatAppearsMeanwhile) {
    write_file(wdir() + "/B0001.PKT", "packet");
    env_["KVOX_UNZIP"] =
        script("unzip", "echo theirs > '" + bag() + "'; exec /usr/bin/unzip \"$@\"");
    run_result z = run({kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP", "\\" + work + "\\*.*"});
    EXPECT_EQ(z.status, 1) << z.out;
    EXPECT_NE(
        z.out.find(
            "KVZIP: ERROR: C:\\MAILOUT\\B0001.ZIP: cannot put the new bag in place: File exists"),
        std::string::npos)
        << z.out;
    EXPECT_EQ(read_file(bag()), "theirs\n");
    EXPECT_EQ(read_file(wdir() + "/B0001.PKT"), "packet");
    EXPECT_EQ(list_dir(root_ + "/MAILOUT"), strings{"B0001.ZIP"});
}

// kvzip takes its bag's name as keltavox renames, never replacing: where
// the file system refuses RENAME_NOREPLACE, by a link and an unlink; where
// it makes no links either, no bag is made and the files stay.
TEST_F(ToolsTest, ZipTakesItsNameWithoutReplacingWhereverThatCanBeDone) {
    env_["KVOX_TEST_NO_NOREPLACE"] = "1";
    for (bool links : {true, false}) {
        if (!links) env_["KVOX_TEST_NO_LINK"] = "1";
        write_file(wdir() + "/B0001.PKT", "packet");
        run_result z = run({kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP", "\\" + work + "\\*.*"});
        if (links) {
            EXPECT_EQ(z.status, 0) << z.out;
            EXPECT_EQ(kvtest::bag_files(bag()),
                      (std::map<std::string, std::string>{{"B0001.PKT", "packet"}}));
            EXPECT_EQ(list_dir(root_ + "/MAILOUT"), strings{"B0001.ZIP"});
            EXPECT_EQ(list_dir(wdir()), strings{});
        } else {
            EXPECT_EQ(z.status, 1) << z.out;
            EXPECT_NE(z.out.find("KVZIP: ERROR: C:\\MAILOUT\\B0001.ZIP: cannot put the new bag in "
                                 "place: Operation not supported"),
                      std::string::npos)
                << z.out;
            EXPECT_EQ(list_dir(root_ + "/MAILOUT"), strings{});
            EXPECT_EQ(read_file(wdir() + "/B0001.PKT"), "packet");
        }
        fs::remove(bag());
    }
}

// A bag of many files is packed on several threads.  Where none can be
// started, or fewer than asked for (the user's process limit: a user of
// our own, when the tests run as root), the files are packed on those
// there are, or in turn: the same bag, the files gone, no scratch left.
TEST_F(ToolsTest, ZipPacksOnTheThreadsItCanStart) {
    std::map<std::string, std::string> made;
    for (int i = 0; i < 24; ++i)
        made["F" + std::to_string(i) + ".PKT"] =
            "packet " + std::to_string(i) + std::string(3000 + i, 'x');
    auto pack = [&](std::vector<std::string> argv) {
        for (const auto& [name, data] : made) {
            const std::string path = wdir() + "/" + name;
            write_file(path, data);
            const struct timespec when[2] = {{1600000000, 0}, {1600000000, 0}};
            ::utimensat(AT_FDCWD, path.c_str(), when, 0);
        }
        argv.insert(argv.end(), {kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP", "\\" + work + "\\*.*"});
        run_result z = run(argv);
        EXPECT_EQ(z.status, 0) << z.out << z.err;
        EXPECT_EQ(list_dir(root_ + "/MAILOUT"), strings{"B0001.ZIP"});
        EXPECT_EQ(list_dir(wdir()), strings{});
        EXPECT_EQ(kvtest::bag_files(bag()), made);
        const std::string bytes = read_file(bag());
        fs::remove(bag());
        return bytes;
    };
    const std::string threaded = pack({});
    env_["KVOX_TEST_NO_THREADS"] = "1";
    EXPECT_EQ(pack({}), threaded);
    env_.erase("KVOX_TEST_NO_THREADS");
    if (::geteuid() != 0) return;
    kvtest::temp_user user("z");
    if (!user.made) return;
    ::chmod(root_.c_str(), 0755);
    for (const std::string& dir : {root_ + "/MAILOUT", wdir()})
        ASSERT_EQ(::chown(dir.c_str(), user.uid, user.gid), 0);
    // Room for one thread beside the packer's own.
    EXPECT_EQ(pack({"/usr/bin/setpriv", "--reuid=" + std::to_string(user.uid),
                    "--regid=" + std::to_string(user.gid), "--clear-groups", "/usr/bin/prlimit",
                    "--nproc=2"}),
              threaded);
}

// ------------------------------------------------- scratch directories

// Each tool's hidden scratch directory, with a stand-in for unzip that
// finds it as "$s": kvzip runs unzip in it, kvunzip has unzip extract into
// it.  kvzip packs one file; kvunzip unpacks a bag whose imploded entry is
// what needs unzip.
struct scratch_row {
    const char* name;
    const char* prefix;                    // of the scratch directory's name
    std::string (*dir)(const ToolsTest&);  // where it stands
    void (*prepare)(ToolsTest&);           // the files or the bag to work on
    // The run, unzip a shell script of `body` after "s=<scratch>; ".
    run_result (*run)(ToolsTest&, const std::string& body);
    // The job not done: kvzip's file where it was and no bag, kvunzip's DIR
    // without the bag's files.
    void (*undone)(const ToolsTest&);
    // The log's last line when scratch directory `name` cannot be removed
    // for `why`.
    std::string (*cannot_remove)(const ToolsTest&, const std::string& name, const std::string& why);
    // The log's last line when the scratch directory cannot be made.
    std::string (*cannot_make)(const std::string& why);
};

void PrintTo(const scratch_row& r, std::ostream* os) { *os << r.name; }

class ScratchDir : public ToolsTest, public testing::WithParamInterface<scratch_row> {
public:
    void SetUp() override {
        ToolsTest::SetUp();
        GetParam().prepare(*this);
    }

    run_result run_with(const std::string& body) { return GetParam().run(*this, body); }

    // The scratch directory's one name where it stands ("" for none or
    // several); "NAME.moved" is where a test put it aside.
    std::string scratch_name() const {
        strings found;
        for (const std::string& n : list_dir(GetParam().dir(*this)))
            if (n.rfind(GetParam().prefix, 0) == 0 && !n.ends_with(".moved")) found.push_back(n);
        return found.size() == 1 ? found[0] : "";
    }
};

const scratch_row zip_row{
    "Kvzip",
    ".kvzip-",
    [](const ToolsTest& t) { return t.root_ + "/MAILOUT"; },
    [](ToolsTest& t) { write_file(t.wdir() + "/B0001.PKT", "packet"); },
    [](ToolsTest& t, const std::string& body) {
        t.env_["KVOX_UNZIP"] = t.script("unzip", "s=$(pwd -P); " + body);
        return t.run({kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP", "\\" + work + "\\*.*"});
    },
    [](const ToolsTest& t) {
        EXPECT_EQ(list_dir(t.wdir()), strings{"B0001.PKT"});
        EXPECT_EQ(read_file(t.wdir() + "/B0001.PKT"), "packet");
        EXPECT_FALSE(fs::exists(t.bag()));
    },
    [](const ToolsTest& t, const std::string& name, const std::string& why) {
        return "KVZIP: ERROR: cannot remove the temporary directory " + t.root_ + "/MAILOUT/" +
               name + ": " + why + "\r\n";
    },
    [](const std::string& why) {
        return "KVZIP: ERROR: C:\\MAILOUT\\B0001.ZIP: cannot make a temporary directory beside it: " +
               why + "\r\n";
    }};

const scratch_row unzip_row{
    "Kvunzip",
    ".kvunzip-",
    [](const ToolsTest& t) { return t.wdir(); },
    [](ToolsTest& t) {
        write_file(t.bag(), kvtest::raw_bag({kvtest::stored_entry("A.PKT", "stored"),
                                             kvtest::imploded_entry("B.PKT", "imploded")}));
    },
    [](ToolsTest& t, const std::string& body) {
        // unzip reaches the scratch directory through its descriptor 3.
        t.env_["KVOX_UNZIP"] = t.script("unzip", "s=$(cd \"$3\" && pwd -P); " + body);
        return t.run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
    },
    [](const ToolsTest& t) {
        for (const std::string& n : list_dir(t.wdir())) EXPECT_EQ(n.rfind(".kvunzip-", 0), 0u) << n;
    },
    [](const ToolsTest&, const std::string& name, const std::string& why) {
        return "KVUNZIP: ERROR: \\" + work + ": cannot remove the scratch directory " + name +
               ": " + why + "\r\n";
    },
    [](const std::string& why) {
        return "KVUNZIP: ERROR: \\" + work + ": cannot make a scratch directory: " + why + "\r\n";
    }};

// What a tool cannot remove of its scratch directory (here a directory
// left in it that is not empty) fails the tool, naming it.  kvzip takes
// its bag away again; kvunzip has moved the files in by then.
TEST_P(ScratchDir, LeftBehindFailsTheToolAndNamesIt) {
    run_result r = run_with("mkdir -p \"$s/SUB/DEEPER\" && exec /usr/bin/unzip \"$@\"");
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string name = scratch_name();
    ASSERT_NE(name, "") << r.out;
    EXPECT_TRUE(r.out.ends_with(GetParam().cannot_remove(*this, name, "Directory not empty")))
        << r.out;
    EXPECT_EQ(list_dir(GetParam().dir(*this) + "/" + name), strings{"SUB"});
    if (GetParam().prefix == std::string(".kvzip-")) GetParam().undone(*this);
}

// A scratch directory swapped for a link to another directory while the
// tool works in it: the tool fails, saying so, and nothing in that other
// directory is removed, for what is removed is what is in the directory
// the tool made, through its descriptor.
TEST_P(ScratchDir, SwappedForALinkRemovesNothingOutsideIt) {
    const std::string outside = scratch_ + "/OUTSIDE";
    fs::create_directory(outside);
    write_file(outside + "/THEIRS", "theirs");
    run_result r = run_with("mv \"$s\" \"$s.moved\" && ln -s '" + outside + "' \"$s\"");
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string name = scratch_name();
    ASSERT_NE(name, "") << r.out;
    EXPECT_TRUE(r.out.ends_with(GetParam().cannot_remove(*this, name, "it was moved or replaced")))
        << r.out;
    EXPECT_EQ(list_dir(outside), strings{"THEIRS"});
    EXPECT_EQ(read_file(outside + "/THEIRS"), "theirs");
    GetParam().undone(*this);
}

// A scratch directory that cannot be made (on a read-only file system)
// fails the tool before anything is written.
TEST_P(ScratchDir, ThatCannotBeMadeFailsTheToolAndChangesNothing) {
    const std::string dir = GetParam().dir(*this);
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, "size=8m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): needs root";
    mounted_ = dir;
    const auto before = snapshot(root_);
    run_result r = run_with("exec /usr/bin/unzip \"$@\"");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(r.out.ends_with(GetParam().cannot_make("Read-only file system"))) << r.out;
    EXPECT_EQ(snapshot(root_), before);
}

INSTANTIATE_TEST_SUITE_P(Tools, ScratchDir, testing::Values(zip_row, unzip_row),
                         [](const testing::TestParamInfo<scratch_row>& p) { return p.param.name; });

// A log that cannot be written (a full disk) fails the tool: kvzip leaves
// no bag and the files stay, kvunzip says it did not do its job.
TEST_F(ToolsTest, ALogThatLosesLinesFailsTheTool) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << std::strerror(errno);
    out_fd_ = full;
    write_file(wdir() + "/B0001.PKT", "packet");
    run_result z = run({kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP", "\\" + work + "\\*.*"});
    EXPECT_EQ(z.status, 1);
    EXPECT_EQ(read_file(wdir() + "/B0001.PKT"), "packet");
    EXPECT_TRUE(list_dir(root_ + "/MAILOUT").empty());

    out_fd_ = -1;
    make_bag(bag(), {{"B0002.PKT", "mail"}});
    out_fd_ = full;
    run_result un = run({kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work});
    EXPECT_EQ(un.status, 1);
    close(full);
}

// A directory that cannot be listed is no directory without files: no bag.
TEST_F(ToolsTest, ZipMakesNoBagWhenItsSearchFails) {
    write_file(wdir() + "/B0001.PKT", "packet");
    env_["KVOX_SEAM_SEARCH"] = "\\" + work + "\\*.*";
    run_result z = run({kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP", "\\" + work + "\\*.*"});
    EXPECT_EQ(z.status, 1) << z.out;
    EXPECT_NE(z.out.find("KVZIP: ERROR: \\KVOXWRK.$$$\\*.*: cannot search its directory"),
              std::string::npos)
        << z.out;
    EXPECT_EQ(read_file(wdir() + "/B0001.PKT"), "packet");
    EXPECT_TRUE(list_dir(root_ + "/MAILOUT").empty());
}

// A file beyond what a bag's 32-bit fields hold is refused before anything
// of it is read (a sparse file: nothing of it is on the disk).
TEST_F(ToolsTest, ZipRefusesAFileTooLargeForABag) {
    write_file(wdir() + "/A.PKT", "packet");
    write_file(wdir() + "/HUGE.PKT", "");
    fs::resize_file(wdir() + "/HUGE.PKT", std::uintmax_t{1} << 32);
    run_result z = run({kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP", "\\" + work + "\\*.*"});
    EXPECT_EQ(z.status, 1) << z.out;
    EXPECT_NE(
        z.out.find("KVZIP: ERROR: \\KVOXWRK.$$$\\HUGE.PKT: too large for a bag (4 GB at most)"),
        std::string::npos)
        << z.out;
    EXPECT_EQ(list_dir(wdir()), (strings{"A.PKT", "HUGE.PKT"}));
    EXPECT_EQ(fs::file_size(wdir() + "/HUGE.PKT"), std::uintmax_t{1} << 32);
    EXPECT_TRUE(list_dir(root_ + "/MAILOUT").empty());
}

// ------------------------------------------------------------- usage

TEST_F(ToolsTest, WrongArgumentsGiveUsage) {
    const std::vector<std::vector<std::string>> calls = {
        {kvunzip},
        {kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP"},
        {kvunzip, "/x", "C:\\MAILOUT\\B0001.ZIP", "\\" + work},
        {kvunzip, "o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work},
        {kvunzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "\\" + work, "extra"},
        {kvzip, "/m", "C:\\MAILOUT\\B0001.ZIP"},
        {kvzip, "/o", "C:\\MAILOUT\\B0001.ZIP", "*.*"},
        {kvzip, "/mm", "C:\\MAILOUT\\B0001.ZIP", "*.*"},
    };
    for (const auto& argv : calls) {
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "no arguments");
        run_result r = run(argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.out.find(": ERROR: usage: kv"), std::string::npos) << r.out;
    }
}

}  // namespace

// A tool ended by a signal (Ctrl-C, a kill) takes the Info-ZIP program it
// runs with it, so that nothing goes on writing a bag after it has gone.
TEST_F(ToolsTest, ASignalEndsTheInfoZipProgramToo) {
    write_file(wdir() + "/0001.PKT", "packet");
    const std::string pid_file = scratch_ + "/unzip.pid";
    // kvzip's one child: unzip testing the new bag.
    env_["KVOX_UNZIP"] = script("unzip", "echo $$ > '" + pid_file + "'; exec sleep 60");
    for (int sig : {SIGINT, SIGTERM}) {
        ::unlink(pid_file.c_str());
        // Signalled once unzip runs (or has not begun in five seconds).
        std::string unzip_pid;
        kvtest::run_options o = how();
        o.started = [&](pid_t tool) {
            for (int i = 0; i < 500 && read_file(pid_file).empty(); ++i) usleep(10000);
            unzip_pid = read_file(pid_file);
            unzip_pid = unzip_pid.substr(0, unzip_pid.find('\n'));
            kill(tool, sig);
        };
        const run_result r =
            kvtest::run({kvzip, "/m", "C:\\MAILOUT\\B0002.ZIP", "\\KVOXWRK.$$$\\*.*"}, env(), o);
        ASSERT_FALSE(unzip_pid.empty());
        EXPECT_EQ(r.signal, sig) << r.status;
        // Gone, or a zombie nobody has reaped yet: not running either way.
        std::string state = "gone";
        for (int i = 0; i < 200; ++i) {
            std::string stat = read_file("/proc/" + unzip_pid + "/stat");
            state = stat.empty() ? "gone" : stat.substr(stat.rfind(')') + 2, 1);
            if (state == "gone" || state == "Z") break;
            usleep(10000);
        }
        EXPECT_TRUE(state == "gone" || state == "Z") << state;
        EXPECT_EQ(read_file(wdir() + "/0001.PKT"), "packet");
        EXPECT_FALSE(fs::exists(root_ + "/MAILOUT/B0002.ZIP"));
    }
}
