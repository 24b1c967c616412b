// The repacking cycle on a temporary drive: real conversions with kvzip and
// kvunzip, and every way the tools can fail or the run can be cut short,
// after which the mail must be as it was.
#include <gtest/gtest.h>

#include "testutil.h"

using namespace kvtest;

namespace {

// Fake tools are shell scripts; `h` turns the DOS path the program hands
// them into the host path on drive C:.
const std::string prelude =
    "h() { p=$(printf '%s' \"$1\" | sed 's/^[A-Za-z]://; s#\\\\#/#g'); "
    "printf '%s' \"$KVOX_DRIVE_C$p\"; }\n";

const std::map<std::string, std::string> packets = {
    {"0001.PKT", std::string(3000, 'a') + "first packet\r\n"},
    {"0002.PKT", [] {
         std::string b;
         for (int i = 0; i < 4096; ++i) b += static_cast<char>(i * 7 % 256);
         return b;
     }()},
    {"note.txt", "lower-case name\n"}};

class Repack : public ::testing::Test {
protected:
    mail_drive d;
    std::string bag = d.mailout + "/B0001.ZIP";
    std::string original;

    void SetUp() override {
        make_bag(bag, packets, {"-9"});
        ASSERT_EQ(version_byte(bag), 20);
        original = read_file(bag);
    }
    // The INI file names fake tools where given, ours otherwise.
    void tools(const std::string& zip, const std::string& unzip) {
        d.ini("[KELTAVOX]\r\nZIP=" + zip + "\r\nUNZIP=" + unzip + "\r\n");
    }
    // Nothing but the bags and the log is left on the drive.
    void expect_no_strays(const std::vector<std::string>& bags = {"B0001.ZIP"}) {
        EXPECT_EQ(list_dir(d.mailout), bags);
        EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
    }
    void expect_converted() {
        EXPECT_EQ(version_byte(bag), 10);
        EXPECT_EQ(bag_files(bag), packets);
    }
};

TEST_F(Repack, ABagNeedingVersion2IsConvertedTo1WithTheSameFiles) {
    run_result r = d.run();
    EXPECT_EQ(r.status, 0) << r.err;
    expect_converted();
    expect_no_strays();
    EXPECT_EQ(d.log().find("ERROR"), std::string::npos) << d.log();
}

TEST_F(Repack, AZip64BagNeedingVersion45IsConverted) {
    ::unlink(bag.c_str());
    make_bag(bag, packets, {"-fz"});
    ASSERT_EQ(version_byte(bag), 45);
    EXPECT_EQ(d.run().status, 0);
    expect_converted();
    expect_no_strays();
}

struct failure_case {
    const char* name;
    const char* zip;          // script body, or a name that is not found
    const char* unzip;
    const char* log_error;    // the error line in the log
};

class RepackFailure : public Repack, public ::testing::WithParamInterface<failure_case> {};

TEST_P(RepackFailure, LeavesTheOriginalUnchangedAndNoWorkDirectory) {
    const failure_case& c = GetParam();
    auto setup = [&](const std::string& which, const char* body) {
        if (std::string(body).rfind("NOSUCH", 0) == 0) return std::string(body);
        d.tool(which, prelude + body);
        return which;
    };
    tools(setup("FAKEZIP", c.zip), setup("FAKEUNZ", c.unzip));
    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(bag), original);
    expect_no_strays();
    std::string log = d.log();
    EXPECT_NE(log.find(std::string("\r\nERROR:") + c.log_error + "\r\n"), std::string::npos)
        << log;
    EXPECT_NE(r.err.find(std::string("\nERROR:") + c.log_error + "\n"), std::string::npos)
        << r.err;
}

const char* const real_unzip = "exec kvunzip \"$@\"";
const char* const real_zip = "exec kvzip \"$@\"";

INSTANTIATE_TEST_SUITE_P(
    Tools, RepackFailure,
    ::testing::Values(
        failure_case{"UnpackerMissing", real_zip, "NOSUCH.EXE", "Unable to run NOSUCH.EXE"},
        failure_case{"UnpackerFails", real_zip, "exit 3",
                     "Unable to unpack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"UnpackerFailsHalfWay", real_zip,
                     "kvunzip \"$@\"; rm -f \"$(h \"$3\")/0002.PKT\"; exit 1",
                     "Unable to unpack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"UnpackerKilled", real_zip, "kill -9 $$",
                     "Unable to unpack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"PackerMissing", "NOSUCH", real_unzip,
                     "Unable to repack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"PackerFails", "exit 1", real_unzip,
                     "Unable to repack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"PackerFailsAfterMakingTheBag", "kvzip \"$@\"; exit 4", real_unzip,
                     "Unable to repack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"PackerLeavesAFileBehind",
                     "kvzip \"$@\"; touch \"$(h \"$3\" | sed 's#/[^/]*$##')/EXTRA.PKT\"",
                     real_unzip,
                     "Unable to repack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"PackerMakesNoZip",
                     "echo garbage > \"$(h \"$2\")\"; rm -f \"$(h \"$3\" | sed 's#/[^/]*$##')\"/*",
                     real_unzip, "Unable to repack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"PackerMakesADamagedBag",
                     "kvzip \"$@\" && truncate -s -22 \"$(h \"$2\")\"", real_unzip,
                     "Unable to repack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"PackerMakesNothing",
                     "rm -f \"$(h \"$3\" | sed 's#/[^/]*$##')\"/*", real_unzip,
                     "Unable to repack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"PackerKilled", "kill -9 $$", real_unzip,
                     "Unable to repack C:\\MAILOUT\\B0001.ZIP"}),
    [](const auto& info) { return std::string(info.param.name); });

// A packer that deflates, also one that stores its first file (1.0 in the
// first header) and deflates the rest: the new bag is judged as a whole.
class NewBag : public Repack, public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(NewBag, ThatStillNeedsVersion2IsKeptAndReported) {
    const auto& [packer, first_byte] = GetParam();
    d.tool("ZIP20", prelude + "w=$(h \"$3\" | sed 's#/[^/]*$##'); b=$(h \"$2\"); cd \"$w\" && " +
                        packer);
    tools("ZIP20", "KVUNZIP");
    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(version_byte(bag), first_byte);
    EXPECT_EQ(bag_files(bag), packets);
    expect_no_strays();
    EXPECT_NE(d.log().find("\r\nERROR:C:\\MAILOUT\\B0001.ZIP still needs version 2.00\r\n"),
              std::string::npos)
        << d.log();
}

INSTANTIATE_TEST_SUITE_P(
    Packers, NewBag,
    ::testing::Values(std::pair<const char*, int>{"zip -q -m -9 \"$b\" *", 20},
                      std::pair<const char*, int>{
                          "zip -q -m -0 \"$b\" note.txt && zip -q -m -9 \"$b\" *", 10}));

TEST_F(Repack, AWorkDirectoryHoldingFilesIsNotUsed) {
    make_dirs(d.c + "/KVOXWRK.$$$");
    write_file(d.c + "/KVOXWRK.$$$/0009.PKT", "somebody's only copy");
    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(bag), original);
    EXPECT_EQ(read_file(d.c + "/KVOXWRK.$$$/0009.PKT"), "somebody's only copy");
    EXPECT_NE(d.log().find("\r\nERROR:\\KVOXWRK.$$$ is not empty\r\n"), std::string::npos);
}

TEST_F(Repack, AWorkDirectoryThatIsNotADirectoryIsNeverWrittenThrough) {
    std::string elsewhere = d.tmp.path + "/elsewhere";
    make_dirs(elsewhere);
    for (bool link : {false, true}) {
        std::string work = d.c + "/KVOXWRK.$$$";
        if (link)
            ASSERT_EQ(::symlink(elsewhere.c_str(), work.c_str()), 0);
        else
            write_file(work, "a file in the way");
        run_result r = d.run();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(bag), original);
        EXPECT_TRUE(list_dir(elsewhere).empty());
        EXPECT_NE(d.log().find("\r\nERROR:\\KVOXWRK.$$$ is not a directory\r\n"),
                  std::string::npos);
        ::unlink(work.c_str());
    }
}

TEST_F(Repack, AReadOnlyBagIsLeftAlone) {
    ::chmod(bag.c_str(), 0444);
    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(bag), original);
    expect_no_strays();
    EXPECT_NE(d.log().find("\r\nERROR:C:\\MAILOUT\\B0001.ZIP is read-only\r\n"),
              std::string::npos);
}

TEST_F(Repack, ToolNamesMayBeFullDosPathsOf79Characters) {
    // C:\TOOLS\<dirs>\KVZIP, exactly 79 characters, found through the drive.
    std::string dos = "C:\\TOOLS";
    std::string host = d.c + "/TOOLS";
    while (dos.size() + 9 + 6 < 79) {
        dos += "\\ABCDEFGH";
        host += "/ABCDEFGH";
    }
    std::string pad(79 - 6 - dos.size() - 1, 'P');
    dos += "\\" + pad;
    host += "/" + pad;
    make_dirs(host);
    for (const char* tool : {"KVZIP", "KVUNZIP"})
        ASSERT_EQ(::symlink(bin(tool == std::string("KVZIP") ? "kvzip" : "kvunzip").c_str(),
                            (host + "/" + tool).c_str()),
                  0);
    std::string zip = dos + "\\KVZIP";
    ASSERT_EQ(zip.size(), 79u);
    tools(zip, dos + "\\KVUNZIP");  // 81 characters: too long
    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(bag), original);
    EXPECT_NE(d.log().find("\r\nERROR:Tool name too long in C:\\GT\\KELTA\\KELTA.INI\r\n"),
              std::string::npos);

    tools(zip, "KVUNZIP");
    r = d.run();
    EXPECT_EQ(r.status, 0) << d.log();
    expect_converted();
}

TEST_F(Repack, AFailedUnpackEmptiesTheWorkDirectoryAsFarAsItCan) {
    d.tool("FAKEUNZ", prelude + "w=$(h \"$3\"); touch \"$w/0001.PKT\"; mkdir \"$w/SUB\"; exit 1");
    tools("KVZIP", "FAKEUNZ");
    d.run();
    EXPECT_EQ(read_file(bag), original);
    EXPECT_EQ(list_dir(d.c + "/KVOXWRK.$$$"), (std::vector<std::string>{"SUB"}));
    EXPECT_NE(d.log().find("\r\nERROR:Unable to unpack C:\\MAILOUT\\B0001.ZIP\r\n"
                           "\r\nERROR:Unable to remove \\KVOXWRK.$$$\r\n"),
              std::string::npos)
        << d.log();
}

// A run killed part-way through a cycle: the next run puts everything back
// before it scans, and converts the bag then.
struct kill_case {
    const char* name;
    const char* zip;
    const char* unzip;
};

class Interrupted : public Repack, public ::testing::WithParamInterface<kill_case> {};

TEST_P(Interrupted, TheNextRunRestoresEverything) {
    const kill_case& c = GetParam();
    d.tool("FAKEZIP", prelude + c.zip);
    d.tool("FAKEUNZ", prelude + c.unzip);
    tools("FAKEZIP", "FAKEUNZ");
    run_result r = d.run();
    EXPECT_EQ(r.status, 128 + SIGKILL);

    // A run with an unpacker that cannot be found only recovers.
    tools("KVZIP", "NOSUCH");
    d.run();
    EXPECT_EQ(read_file(bag), original);
    expect_no_strays();

    tools("KVZIP", "KVUNZIP");
    EXPECT_EQ(d.run().status, 0);
    expect_converted();
    expect_no_strays();
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, Interrupted,
    ::testing::Values(
        kill_case{"WhileUnpacking", real_zip, "kvunzip \"$@\"; kill -9 $PPID"},
        kill_case{"BeforePacking", "kill -9 $PPID", real_unzip},
        kill_case{"WhilePacking", "kvzip \"$@\"; kill -9 $PPID", real_unzip},
        kill_case{"AfterAPartialBag", "echo partial > \"$(h \"$2\")\"; kill -9 $PPID",
                  real_unzip},
        // The machine stops under kvzip: its scratch directory stays behind.
        kill_case{"InsideThePacker",
                  "s=$(h \"$2\" | sed 's#/[^/]*$##')/.kvzip-Ab12Cd; mkdir \"$s\"; "
                  "echo part > \"$s/zi000001\"; kill -9 $PPID",
                  real_unzip}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Repack, RecoveryIsReportedOnBothChannels) {
    d.tool("FAKEZIP", prelude + "kvzip \"$@\"; kill -9 $PPID");
    tools("FAKEZIP", "KVUNZIP");
    d.run();
    tools("KVZIP", "KVUNZIP");
    run_result r = d.run();
    EXPECT_NE(d.log().find("\r\nRestored C:\\MAILOUT\\B0001.ZIP after an interrupted run\r\n"
                           "\r\nCleared \\KVOXWRK.$$$ after an interrupted run\r\n"),
              std::string::npos)
        << d.log();
    EXPECT_NE(r.err.find("\nRestored C:\\MAILOUT\\B0001.ZIP after an interrupted run\n"),
              std::string::npos);
}

}  // namespace
