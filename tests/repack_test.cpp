// The repacking cycle on a temporary drive: real conversions with kvzip and
// kvunzip, and every way the tools can fail or the run can be cut short,
// after which the mail must be as it was.
#include <gtest/gtest.h>

#include <pwd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <regex>
#include <thread>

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
    {"0002.PKT",
     [] {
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
        EXPECT_EQ(one_x_problems(read_file(bag)), "");
        EXPECT_EQ(bag_files(bag), upper_names(packets));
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
    const char* zip;  // script body, or a name that is not found
    const char* unzip;
    const char* log_error;  // the error line in the log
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
    std::string log = d.log();
    // The new bag was made aside: the original never left its name.
    EXPECT_EQ(read_file(bag), original);
    expect_no_strays();
    EXPECT_NE(log.find(std::string("\r\nERROR:") + c.log_error + "\r\n"), std::string::npos) << log;
    EXPECT_NE(r.err.find(std::string("\nERROR:") + c.log_error + "\n"), std::string::npos) << r.err;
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
        failure_case{"PackerWritesAPartialBagAndFails",
                     "kvzip \"$@\"; truncate -s 100 \"$(h \"$2\")\"; exit 2", real_unzip,
                     "Unable to repack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"PackerLeavesAFileBehind",
                     "kvzip \"$@\"; touch \"$(h \"$3\" | sed 's#/[^/]*$##')/EXTRA.PKT\"",
                     real_unzip, "Unable to repack C:\\MAILOUT\\B0001.ZIP"},
        // It exits 0 and its bag is sound, but a packet is missing from it.
        failure_case{"PackerDropsAFile",
                     "rm \"$(h \"$3\" | sed 's#/[^/]*$##')/0002.PKT\"; exec kvzip \"$@\"",
                     real_unzip, "The new bag of C:\\MAILOUT\\B0001.ZIP lacks 0002.PKT"},
        failure_case{"PackerPacksOtherContents",
                     "printf x >> \"$(h \"$3\" | sed 's#/[^/]*$##')/0001.PKT\"; exec kvzip \"$@\"",
                     real_unzip,
                     "The new bag of C:\\MAILOUT\\B0001.ZIP holds 0001.PKT other than it was"},
        failure_case{"PackerMakesNoZip",
                     "echo garbage > \"$(h \"$2\")\"; rm -f \"$(h \"$3\" | sed 's#/[^/]*$##')\"/*",
                     real_unzip, "Unable to repack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"PackerMakesADamagedBag", "kvzip \"$@\" && truncate -s -22 \"$(h \"$2\")\"",
                     real_unzip, "Unable to repack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"PackerMakesNothing", "rm -f \"$(h \"$3\" | sed 's#/[^/]*$##')\"/*",
                     real_unzip, "Unable to repack C:\\MAILOUT\\B0001.ZIP"},
        failure_case{"PackerKilled", "kill -9 $$", real_unzip,
                     "Unable to repack C:\\MAILOUT\\B0001.ZIP"}),
    [](const auto& info) { return std::string(info.param.name); });

// The cause first, then what became of the bag.
TEST_F(Repack, APackerThatCannotBeRunIsNamedBeforeTheBag) {
    tools("NOSUCH", "KVUNZIP");
    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(bag), original);
    expect_no_strays();
    EXPECT_NE(d.log().find("\r\nERROR:Unable to run NOSUCH\r\n"
                           "\r\nERROR:Unable to repack C:\\MAILOUT\\B0001.ZIP\r\n"),
              std::string::npos)
        << d.log();
    EXPECT_NE(r.err.find("\nERROR:Unable to run NOSUCH\n"
                         "\nERROR:Unable to repack C:\\MAILOUT\\B0001.ZIP\n"),
              std::string::npos)
        << r.err;
}

// A packer that deflates, also one that stores its first file (1.0 in the
// first header) and deflates the rest: the new bag is judged as a whole.
class NewBag : public Repack, public ::testing::WithParamInterface<std::pair<const char*, int>> {};

TEST_P(NewBag, ThatStillNeedsVersion2IsKeptAndReported) {
    const auto& [packer, first_byte] = GetParam();
    d.tool("ZIP20",
           prelude + "w=$(h \"$3\" | sed 's#/[^/]*$##'); b=$(h \"$2\"); cd \"$w\" && " + packer);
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
    EXPECT_NE(d.log().find("\r\nERROR:C:\\MAILOUT\\B0001.ZIP is read-only\r\n"), std::string::npos);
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
    // The claim stays inside, for the next run to clear it.
    EXPECT_EQ(list_dir(d.c + "/KVOXWRK.$$$"), (std::vector<std::string>{".kvwork", "SUB"}));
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

    // The original never left its name.
    EXPECT_EQ(read_file(bag), original);
    // A run with an unpacker that cannot be found only recovers.
    tools("KVZIP", "NOSUCH");
    r = d.run();
    EXPECT_EQ(read_file(bag), original);
    expect_no_strays();

    tools("KVZIP", "KVUNZIP");
    EXPECT_EQ(d.run().status, 0);
    expect_converted();
    expect_no_strays();
}

INSTANTIATE_TEST_SUITE_P(
    KillPoints, Interrupted,
    ::testing::Values(kill_case{"WhileUnpacking", real_zip, "kvunzip \"$@\"; kill -9 $PPID"},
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
    // The machine stops inside the packer: the original kept, the work
    // directory claimed, the packer's scratch directory beside the bag.
    d.tool("FAKEZIP", prelude +
                          "s=$(h \"$2\" | sed 's#/[^/]*$##')/.kvzip-Ab12Cd; mkdir \"$s\"; "
                          "echo part > \"$s/zi000001\"; kill -9 $PPID");
    tools("FAKEZIP", "KVUNZIP");
    d.run();
    tools("KVZIP", "KVUNZIP");
    run_result r = d.run();
    EXPECT_EQ(r.status, 0);
    const char* const said[] = {
        "Cleared \\KVOXWRK.$$$ after an interrupted run",
        "Cleared C:\\MAILOUT\\KVOXNEW.$$$\\.kvzip-Ab12Cd after an interrupted run"};
    std::string in_log, on_console;
    for (const char* line : said) {
        in_log += std::string("\r\n") + line + "\r\n";
        on_console += std::string("\n") + line + "\n";
    }
    EXPECT_NE(d.log().find(in_log), std::string::npos) << d.log();
    EXPECT_NE(r.err.find(on_console), std::string::npos) << r.err;
    expect_converted();
    expect_no_strays();
}

// An empty work directory nobody claimed is simply used, without a word.
// DOS housekeeping in the drive's root (DEL C:\\*.$$$, DEL C:\\*.*, which
// reach every file there, hidden names too under their DOS aliases) while a
// run that was cut short left its work directory full: the claim is inside
// the directory, so the next run still clears it and converts the bag.
TEST_F(Repack, ARunCutShortIsPutRightAfterTheRootIsSweptClean) {
    d.tool("FAKEUNZ", "kvunzip \"$@\"; kill -9 $PPID");
    tools("KVZIP", "FAKEUNZ");
    EXPECT_EQ(d.run().status, 128 + SIGKILL);
    ASSERT_FALSE(list_dir(d.c + "/KVOXWRK.$$$").empty());
    for (const std::string& name : list_dir(d.c)) {
        struct stat st {};
        if (::lstat((d.c + "/" + name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            ASSERT_EQ(::unlink((d.c + "/" + name).c_str()), 0) << name;
        }
    }
    tools("KVZIP", "KVUNZIP");
    run_result r = d.run();
    EXPECT_EQ(r.status, 0) << d.log();
    EXPECT_NE(d.log().find("\r\nCleared \\KVOXWRK.$$$ after an interrupted run\r\n"),
              std::string::npos)
        << d.log();
    expect_converted();
    expect_no_strays();
}

// An empty work directory or comparison place nobody claimed (made just
// before a kill) goes with the recovery, even when this run has no bag for
// it; the bag is converted as ever.
TEST_F(Repack, AnEmptyUnclaimedWorkDirectoryIsRemovedByTheRecovery) {
    for (const char* w : {"KVOXWRK.$$$", "KVOXWRK.$2$", "KVOXWRK.$3$", "KVOXCMP.$1$", "KVOXCMP.$2$",
                          "KVOXCMP.$3$", "KVOXCMP.$4$"}) {
        ::unlink(bag.c_str());
        write_file(bag, original);
        ASSERT_EQ(::mkdir((d.c + "/" + w).c_str(), 0700), 0) << w;
        run_result r = d.run();
        EXPECT_EQ(r.status, 0) << d.log();
        EXPECT_NE(d.log().find(std::string("\r\nCleared \\") + w + " after an interrupted run\r\n"),
                  std::string::npos)
            << d.log();
        expect_converted();
        expect_no_strays();
    }
}

// ------------------------------------------------ other programs at work

// The lines of a log that report an error, without "ERROR:".
std::vector<std::string> errors_in(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("ERROR:", 0) == 0) out.push_back(line.substr(6));
    }
    return out;
}

// A tosser's packet, written where the tosser keeps it; `bagof` turns the
// packer's target, in the private place beside the bag, into the bag's own
// host path.
const std::string tossed = "tossed later\r\n";
const std::string tosser =
    "newpkt() { t=$(mktemp -d \"$KVOX_DRIVE_C/../tossed.XXXXXX\"); printf 'tossed later\\r\\n' > \"$t/NEW.PKT\"; "
    "printf '%s' \"$t/NEW.PKT\"; }\n"
    "bagof() { h \"$1\" | sed 's#/KVOXNEW\\.\\$\\$\\$/#/#'; }\n";

// What the tosser or the mailer does while a bag is converted, and what
// must stand afterwards: every packet in exactly one bag, nothing left
// over.  During the pack, the bag changes after the packer started: the
// swap is undone and the other program's file stands.
struct meddling_case {
    const char* name;
    const char* zip;
    const char* unzip;
    enum { original, appended, fresh, none } at_name;
    bool without_exchange = false;
};

class Meddling : public Repack, public ::testing::WithParamInterface<meddling_case> {};

TEST_P(Meddling, NoBagThatChangedIsReplaced) {
    const meddling_case& c = GetParam();
    d.tool("FAKEZIP", prelude + tosser + c.zip);
    d.tool("FAKEUNZ", prelude + tosser + c.unzip);
    tools("FAKEZIP", "FAKEUNZ");
    if (c.without_exchange) d.env["KVOX_TEST_NO_EXCHANGE"] = "1";
    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> want = {
        "C:\\MAILOUT\\B0001.ZIP changed while it was being converted"};
    EXPECT_EQ(errors_in(d.log()), want) << d.log();
    EXPECT_EQ(errors_in(r.err), want);
    files appended = packets;
    appended["NEW.PKT"] = tossed;
    switch (c.at_name) {
    case meddling_case::none: EXPECT_FALSE(exists(bag)); break;
    case meddling_case::original: EXPECT_EQ(read_file(bag), original); break;
    case meddling_case::appended: EXPECT_EQ(bag_files(bag), appended); break;
    case meddling_case::fresh: EXPECT_EQ(bag_files(bag), (files{{"NEW.PKT", tossed}})); break;
    }
    expect_no_strays(c.at_name == meddling_case::none ? std::vector<std::string>{}
                                                      : std::vector<std::string>{"B0001.ZIP"});
}

const char* const append_now = "zip -qj0 \"$(bagof \"$2\")\" \"$(newpkt)\"; exec kvzip \"$@\"";
const char* const replace_now =
    "rm \"$(bagof \"$2\")\"; zip -qj0 \"$(bagof \"$2\")\" \"$(newpkt)\"; exec kvzip \"$@\"";

INSTANTIATE_TEST_SUITE_P(
    Tossers, Meddling,
    ::testing::Values(
        meddling_case{"AppendedWhileUnpacked", real_zip,
                      "kvunzip \"$@\" && zip -qj0 \"$(h \"$2\")\" \"$(newpkt)\"",
                      meddling_case::appended},
        meddling_case{
            "SentAndWrittenAfreshWhileUnpacked", real_zip,
            "kvunzip \"$@\" && rm \"$(h \"$2\")\" && zip -qj0 \"$(h \"$2\")\" \"$(newpkt)\"",
            meddling_case::fresh},
        meddling_case{"SentWhileUnpacked", real_zip, "kvunzip \"$@\" && rm \"$(h \"$2\")\"",
                      meddling_case::none},
        meddling_case{"AppendedWhilePacking", append_now, real_unzip, meddling_case::appended},
        meddling_case{"ReplacedWhilePacking", replace_now, real_unzip, meddling_case::fresh},
        meddling_case{"SentWhilePacking", "rm \"$(bagof \"$2\")\"; exec kvzip \"$@\"", real_unzip,
                      meddling_case::none},
        meddling_case{"AppendedWhilePackingWithoutExchange", append_now, real_unzip,
                      meddling_case::appended, true},
        meddling_case{"ReplacedWhilePackingWithoutExchange", replace_now, real_unzip,
                      meddling_case::fresh, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A bag written under the name after the original was swapped out, and
// the run stopped before it dropped the original: the file aside holds
// other mail than the bag under the name, so both stay, reported by every
// run until the sysop chooses; the run never converts it meanwhile.
TEST_F(Repack, ABagWrittenAfterARunStoppedIsReportedByEveryRun) {
    d.tool("FAKEZIP", prelude + tosser +
                          "kvzip \"$@\" || exit 1; b=$(bagof \"$2\"); rm \"$b\"; "
                          "zip -qj0 \"$b\" \"$(newpkt)\"; kill -9 $PPID");
    tools("FAKEZIP", "KVUNZIP");
    EXPECT_EQ(d.run().status, 128 + SIGKILL);
    tools("KVZIP", "KVUNZIP");
    const std::string fresh = read_file(bag);
    const std::string made = read_file(d.mailout + "/KVOXNEW.$$$/B0001.ZIP");
    // The new bag left waits in the private place, named for what it may be.
    const std::string aside = d.mailout + "/KVOXNEW.$$$/.kvleft.B0001.ZIP";
    for (int run = 0; run < 2; ++run) {
        run_result r = d.run();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(
            errors_in(d.log()),
            (std::vector<std::string>{"Unable to restore C:\\MAILOUT\\B0001.ZIP: another file has "
                                      "its name; the file an interrupted run left is kept as " +
                                      aside}));
        EXPECT_EQ(read_file(bag), fresh);
        EXPECT_EQ(read_file(aside), made);
        EXPECT_EQ(bag_files(aside), upper_names(packets));
    }
}

// What a run stopped anywhere in a conversion leaves beside the bag is
// settled by the next normal run by its mail: a file whose mail the bag
// under the name holds goes, one whose name is free goes back under it.
// The run ends with status 0, every bag converted with the original's
// mode, and nothing left over.
struct left_case {
    const char* name;
    const char* bag;     // "B0001.ZIP" or "G0001.ZIP"
    const char* left;    // where the first run's leftover stands, in MAILOUT
    bool converted;      // the converted bag under the name, else the original
    bool nothing_under;  // the name is empty
    const char* said;
};

class LeftOver : public ::testing::TestWithParam<left_case> {};

TEST_P(LeftOver, IsSettledByItsMail) {
    const left_case& c = GetParam();
    mail_drive d;
    const std::string bag = d.mailout + "/" + c.bag;
    const files inner = {{"0001.PKT", std::string(3000, 'i') + "inner\r\n"},
                         {"0002.PKT", "two\r\n"}};
    if (c.bag[0] == 'G')
        write_file(
            bag,
            bag_bytes({{"B0001.ZIP", bag_bytes(inner, {"-9"})},
                       {"G0002.ZIP", bag_bytes({{"B0002.ZIP", bag_bytes(inner, {"-9"})}}, {"-9"})},
                       {"NOTE.TXT", "a text\r\n"}},
                      {"-9"}));
    else
        make_bag(bag, packets, {"-9"});
    ::chmod(bag.c_str(), 0640);
    const std::string original = read_file(bag);
    const files deep = upper_names(deep_files(bag));
    ASSERT_EQ(d.run().status, 0) << d.log();
    const std::string converted = read_file(bag);
    ASSERT_NE(converted, original);
    // The state the first run was stopped in.
    if (std::string(c.left).rfind("KVOXNEW", 0) == 0) {
        ASSERT_EQ(::mkdir((d.mailout + "/KVOXNEW.$$$").c_str(), 0700), 0);
    }
    write_file(d.mailout + "/" + c.left, c.converted ? original : converted);
    ::chmod((d.mailout + "/" + c.left).c_str(), 0640);
    if (c.nothing_under)
        ::unlink(bag.c_str());
    else
        write_file(bag, c.converted ? converted : original);

    run_result r = d.run();
    EXPECT_EQ(r.status, 0) << d.log();
    const std::string line = c.said;
    EXPECT_NE(d.log().find("\r\n" + line), std::string::npos) << d.log();
    EXPECT_NE(r.err.find("\n" + line), std::string::npos) << r.err;
    EXPECT_EQ(one_x_problems(read_file(bag)), "");
    EXPECT_EQ(deep_files(bag), deep);
    struct stat st {};
    ASSERT_EQ(::stat(bag.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(list_dir(d.mailout), std::vector<std::string>{c.bag});
    EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
}

const char* const dropped_b =
    "Dropped C:\\MAILOUT\\KVOXNEW.$$$\\B0001.ZIP after an interrupted "
    "run: C:\\MAILOUT\\B0001.ZIP holds its mail";
const char* const dropped_g =
    "Dropped C:\\MAILOUT\\KVOXNEW.$$$\\G0001.ZIP after an interrupted "
    "run: C:\\MAILOUT\\G0001.ZIP holds its mail";

INSTANTIATE_TEST_SUITE_P(
    States, LeftOver,
    ::testing::Values(left_case{"NewBagAsideOriginalUnderTheName", "B0001.ZIP",
                                "KVOXNEW.$$$/B0001.ZIP", false, false, dropped_b},
                      left_case{"OriginalAsideNewBagUnderTheName", "B0001.ZIP",
                                "KVOXNEW.$$$/B0001.ZIP", true, false, dropped_b},
                      left_case{"OriginalKeptNewBagUnderTheName", "B0001.ZIP", ".kvkeep.B0001.ZIP",
                                true, false,
                                "Dropped C:\\MAILOUT\\.kvkeep.B0001.ZIP after an interrupted run: "
                                "C:\\MAILOUT\\B0001.ZIP holds its mail"},
                      left_case{"OriginalAsideNothingUnderTheName", "B0001.ZIP",
                                "KVOXNEW.$$$/B0001.ZIP", true, true,
                                "Restored C:\\MAILOUT\\B0001.ZIP after an interrupted run"},
                      // The inner bags differ in bytes and hold the same mail: told by
                      // unpacking both, two levels deep.
                      left_case{"GBagAsideConvertedUnderTheName", "G0001.ZIP",
                                "KVOXNEW.$$$/G0001.ZIP", true, false, dropped_g},
                      left_case{"ConvertedGBagAsideOriginalUnderTheName", "G0001.ZIP",
                                "KVOXNEW.$$$/G0001.ZIP", false, false, dropped_g}),
    [](const auto& info) { return std::string(info.param.name); });

// The same settling where the mail differs: a file left goes only when the
// bag under the name holds all of its mail (more is fine: a tosser added to
// it); otherwise both stay, said with both names, and the run ends with
// status 1.  For G bags this is told by unpacking both.
struct other_mail_case {
    const char* name;
    bool g;          // G bags, else B bags
    bool left_more;  // the file left holds a packet more, else the bag under the name
    bool dropped;
};

class LeftOverOtherMail : public ::testing::TestWithParam<other_mail_case> {};

TEST_P(LeftOverOtherMail, GoesOnlyWhenTheBagHoldsAllItsMail) {
    const other_mail_case& c = GetParam();
    mail_drive d;
    const std::string name = c.g ? "G0001.ZIP" : "B0001.ZIP";
    const std::string bag = d.mailout + "/" + name;
    auto content = [&](bool more) {
        files f = packets;
        if (more) f["NEW.PKT"] = tossed;
        return c.g ? bag_bytes({{"B0001.ZIP", bag_bytes(f, {"-9"})}}, {"-9"})
                   : bag_bytes(f, {"-9"});
    };
    // The file left is a converted bag (other bytes, inner bags converted).
    write_file(bag, content(c.left_more));
    ASSERT_EQ(d.run().status, 0) << d.log();
    const std::string left = read_file(bag);
    const std::string under = content(!c.left_more);
    ASSERT_EQ(::mkdir((d.mailout + "/KVOXNEW.$$$").c_str(), 0700), 0);
    write_file(d.mailout + "/KVOXNEW.$$$/" + name, left);
    write_file(bag, under);

    const auto mail_of = [&] { return upper_names(c.g ? deep_files(bag) : bag_files(bag)); };
    const files under_mail = mail_of();
    const std::string waiting = d.mailout + "/KVOXNEW.$$$/.kvleft." + name;
    // The file left waits for the sysop, told by every run; the bag under
    // the name is converted like any other.
    for (int run = 0; run < (c.dropped ? 1 : 2); ++run) {
        run_result r = d.run();
        if (c.dropped) {
            EXPECT_EQ(r.status, 0) << d.log();
            EXPECT_NE(d.log().find("\r\nDropped C:\\MAILOUT\\KVOXNEW.$$$\\" + name),
                      std::string::npos)
                << d.log();
            EXPECT_EQ(list_dir(d.mailout), std::vector<std::string>{name});
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(errors_in(d.log()),
                      (std::vector<std::string>{"Unable to restore C:\\MAILOUT\\" + name +
                                                ": another file has its name; the file an "
                                                "interrupted run left is kept as " +
                                                waiting}))
                << run;
            EXPECT_EQ(read_file(waiting), left);
            EXPECT_EQ(list_dir(d.mailout), (std::vector<std::string>{name, "KVOXNEW.$$$"}));
        }
        EXPECT_EQ(one_x_problems(read_file(bag)), "");
        EXPECT_TRUE(mail_of() == under_mail);
        EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
    }
}

INSTANTIATE_TEST_SUITE_P(States, LeftOverOtherMail,
                         ::testing::Values(other_mail_case{"BagHoldsMore", false, false, true},
                                           other_mail_case{"LeftHoldsMore", false, true, false},
                                           other_mail_case{"GBagHoldsMore", true, false, true},
                                           other_mail_case{"LeftGBagHoldsMore", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A private place whose files cannot be listed is told, and what it holds
// stays for the next run, which settles it.
TEST(LeftOverUnsearched, IsToldAndSettledByTheNextRun) {
    mail_drive d;
    const std::string bag = d.mailout + "/B0001.ZIP";
    write_file(bag, bag_bytes(packets, {"-9"}));
    ASSERT_EQ(::mkdir((d.mailout + "/KVOXNEW.$$$").c_str(), 0700), 0);
    const std::string aside = d.mailout + "/KVOXNEW.$$$/B0001.ZIP";
    write_file(aside, read_file(bag));
    d.env["KVOX_SEAM_SEARCH"] = "C:\\MAILOUT\\KVOXNEW.$$$\\*.*";
    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(d.log().find("\r\nERROR:Unable to search C:\\MAILOUT\\KVOXNEW.$$$\\*.*\r\n"),
              std::string::npos)
        << d.log();
    EXPECT_EQ(bag_files(aside), packets);
    d.env.erase("KVOX_SEAM_SEARCH");
    EXPECT_EQ(d.run().status, 0) << d.log();
    EXPECT_EQ(list_dir(d.mailout), std::vector<std::string>{"B0001.ZIP"});
    EXPECT_EQ(bag_files(bag), upper_names(packets));
}

// A G bag whose inner bag comes out read-only: telling the file left from
// the bag under its name unpacks both, and the places they were unpacked
// into go whole, read-only copies and all.
TEST(LeftOverReadOnlyInner, IsDroppedAndTheComparisonPlacesGo) {
    mail_drive d;
    const std::string bag = d.mailout + "/G0001.ZIP";
    temp_dir t;
    write_file(t.path + "/B0001.ZIP", bag_bytes(packets, {"-9"}));
    ASSERT_EQ(::chmod((t.path + "/B0001.ZIP").c_str(), 0444), 0);
    run_info_zip({"/usr/bin/zip", "-q", "-9", bag, "B0001.ZIP"}, base_env(), t.path);
    const std::string original = read_file(bag);
    ASSERT_EQ(d.run().status, 0) << d.log();
    ASSERT_NE(read_file(bag), original);
    // Stopped right after the swap: the original aside, the new bag under
    // the name.
    ASSERT_EQ(::mkdir((d.mailout + "/KVOXNEW.$$$").c_str(), 0700), 0);
    write_file(d.mailout + "/KVOXNEW.$$$/G0001.ZIP", original);

    run_result r = d.run();
    EXPECT_EQ(r.status, 0) << d.log();
    EXPECT_NE(d.log().find("\r\nDropped C:\\MAILOUT\\KVOXNEW.$$$\\G0001.ZIP after an interrupted "
                           "run: C:\\MAILOUT\\G0001.ZIP holds its mail\r\n"),
              std::string::npos)
        << d.log();
    EXPECT_EQ(list_dir(d.mailout), std::vector<std::string>{"G0001.ZIP"});
    EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
}

// The packer's run is the last thing of the run: the next normal run
// drops the new bag aside, whose mail the original holds, and converts.
TEST_F(Repack, APackerThatKillsItsParentAfterAGoodPackLeavesNothingWrong) {
    ::chmod(bag.c_str(), 0604);
    d.tool("FAKEZIP", prelude + "kvzip \"$@\" && kill -9 $PPID");
    tools("FAKEZIP", "KVUNZIP");
    EXPECT_EQ(d.run().status, 128 + SIGKILL);
    EXPECT_EQ(read_file(bag), original);
    tools("KVZIP", "KVUNZIP");
    run_result r = d.run();
    EXPECT_EQ(r.status, 0) << d.log();
    EXPECT_NE(d.log().find("\r\nDropped C:\\MAILOUT\\KVOXNEW.$$$\\B0001.ZIP after an interrupted "
                           "run: C:\\MAILOUT\\B0001.ZIP holds its mail\r\n"),
              std::string::npos)
        << d.log();
    expect_converted();
    expect_no_strays();
    struct stat st {};
    ASSERT_EQ(::stat(bag.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// A DOS emulator reads MAILOUT's names at any instant and may keep them:
// while a bag of some size is converted, a reader listing MAILOUT as fast
// as it can always finds the bag's name.
TEST_F(Repack, TheBagsNameIsNeverMissingFromAListingDuringAConversion) {
    ::unlink(bag.c_str());
    files big;
    for (int i = 0; i < 40; ++i) {
        std::string text;
        for (int line = 0; text.size() < 60000; ++line)
            text += "Message " + std::to_string(line) + " of packet " + std::to_string(i) + "\r\n";
        big["P" + std::to_string(1000 + i) + ".PKT"] = text;
    }
    make_bag(bag, big, {"-9"});
    std::atomic<bool> done{false};
    long listings = 0, missed = 0;
    std::thread reader([&] {
        while (!done) {
            DIR* dir = ::opendir(d.mailout.c_str());
            if (dir == nullptr) continue;
            bool seen = false;
            while (const dirent* e = ::readdir(dir))
                seen = seen || std::strcmp(e->d_name, "B0001.ZIP") == 0;
            ::closedir(dir);
            ++listings;
            if (!seen) ++missed;
        }
    });
    run_result r = d.run();
    done = true;
    reader.join();
    EXPECT_EQ(r.status, 0) << d.log();
    EXPECT_EQ(one_x_problems(read_file(bag)), "");
    EXPECT_EQ(bag_files(bag), upper_names(big));
    EXPECT_GT(listings, 100);
    EXPECT_EQ(missed, 0) << "of " << listings << " listings";
}

// ------------------------------------------------------- one run at a time

// A second run started while the first is at work (here by its unpacker)
// touches nothing, not even the log, and says why.
struct rival_case {
    const char* name;
    const char* env;      // the rival's own settings
    const char* maildir;  // as the rival names it
};

class Rival : public Repack, public ::testing::WithParamInterface<rival_case> {};

TEST_P(Rival, FindsTheMailTakenAndTouchesNothing) {
    const rival_case& c = GetParam();
    const std::string other = d.tmp.path + "/D";
    make_dirs(other + "/MAILOUT");
    make_dirs(other + "/GT");
    make_bag(other + "/MAILOUT/B0001.ZIP", packets, {"-9"});
    const std::string theirs = read_file(other + "/MAILOUT/B0001.ZIP");
    d.env["KVOX_DRIVE_D"] = other;
    const std::string seen = d.tmp.path + "/rival";
    d.tool("FAKEUNZ", std::string("kvunzip \"$@\" || exit 1\n") + c.env +
                          " keltavox > /dev/null 2> '" + seen + ".err'\necho $? > '" + seen +
                          ".status'\n");
    tools("KVZIP", "FAKEUNZ");
    run_result r = d.run();
    EXPECT_EQ(r.status, 0) << d.log();
    expect_converted();
    EXPECT_EQ(read_file(seen + ".status"), "1\n");
    EXPECT_NE(
        read_file(seen + ".err")
            .find(std::string("\nERROR:Another Keltavox run is working on ") + c.maildir + "\n"),
        std::string::npos)
        << read_file(seen + ".err");
    // The first run's log is whole: the rival neither deleted nor wrote it.
    EXPECT_NE(d.log().find("\r\nLooking for C:\\MAILOUT\\b0*.*\r\n"), std::string::npos);
    EXPECT_EQ(d.log().find("Another"), std::string::npos);
    EXPECT_EQ(read_file(other + "/MAILOUT/B0001.ZIP"), theirs);
    EXPECT_EQ(list_dir(other + "/GT"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Runs, Rival,
    ::testing::Values(rival_case{"SameMail", "", "C:\\MAILOUT"},
                      rival_case{"SameMailOtherGtpath", "GTPATH='C:\\OTHER'", "C:\\MAILOUT"},
                      // Its mail is elsewhere, but the work directories of
                      // the current drive are the same.
                      rival_case{"SameWorkDirectories", "GTPATH='D:\\GT'", "D:\\MAILOUT"},
                      // Its work directories are elsewhere: only the lock of
                      // the mail, held since before the log opened, stops it.
                      rival_case{"SameMailFromAnotherDrive", "cd \"$KVOX_DRIVE_D\" &&",
                                 "C:\\MAILOUT"}),
    [](const auto& info) { return std::string(info.param.name); });

// A lock that cannot be taken (a file system that keeps no locks) is no
// lock held by nobody: the run could not tell another run from none, so it
// touches nothing and says so.
TEST_F(Repack, ALockThatCannotBeTakenEndsTheRunTouchingNothing) {
    for (const char* what : {"C:\\MAILOUT", "\\"}) {
        d.env["KVOX_SEAM_LOCK"] = what;
        const auto before = snapshot(d.c);
        run_result r = d.run();
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_NE(r.err.find(std::string("\nERROR:Unable to lock ") + what + "\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(snapshot(d.c), before) << what;
    }
}

TEST(TwoRuns, StartedTogetherOnAHundredBagsLoseAndDoubleNothing) {
    mail_drive d;
    std::map<std::string, files> want;
    for (int i = 0; i < 100; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "B%04d.ZIP", i);
        files f = {{"A" + std::to_string(i) + ".PKT", "packet " + std::to_string(i) + "\r\n"},
                   {"B" + std::to_string(i) + ".PKT", std::string(500 + i, 'x')}};
        make_bag(d.mailout + "/" + name, f, {"-9"});
        want[name] = f;
    }
    run_result r[2];
    // Two hundred conversions: under a memory checker (KVOX_TEST_WRAPPER)
    // they take minutes.
    const int limit = std::getenv("KVOX_TEST_WRAPPER") ? 540 : 120;
    std::thread one([&] { r[0] = d.run({}, limit); });
    std::thread two([&] { r[1] = d.run({}, limit); });
    one.join();
    two.join();
    int refused = 0;
    for (const run_result& x : r) {
        if (x.err.find("\nERROR:Another Keltavox run is working on C:\\MAILOUT\n") !=
            std::string::npos) {
            ++refused;
            EXPECT_EQ(x.status, 1);
        } else {
            EXPECT_EQ(x.status, 0) << x.err;
        }
    }
    EXPECT_LE(refused, 1);
    std::vector<std::string> names;
    for (const auto& [name, f] : want) names.push_back(name);
    EXPECT_EQ(list_dir(d.mailout), names);
    for (const auto& [name, f] : want) {
        EXPECT_EQ(bag_files(d.mailout + "/" + name), f) << name;
        EXPECT_EQ(version_byte(d.mailout + "/" + name), 10) << name;
    }
    EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
}

// ------------------------------------------------ another user on the machine

class OtherUser : public Repack {
protected:
    std::unique_ptr<temp_user> user;
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a user of its own";
        Repack::SetUp();
        user = std::make_unique<temp_user>();
        if (!user->made) GTEST_SKIP() << "useradd failed";
        // The user must reach the drive to try anything.
        ::chmod(d.tmp.path.c_str(), 0755);
    }
};

TEST_F(OtherUser, AWorkDirectoryTheyMadeIsNeverUsed) {
    const std::string work = d.c + "/KVOXWRK.$$$";
    for (mode_t mode : {0777, 0700, 0755}) {
        ASSERT_EQ(::mkdir(work.c_str(), mode), 0);
        ::chmod(work.c_str(), mode);
        ASSERT_EQ(::chown(work.c_str(), user->uid, user->gid), 0);
        run_result r = d.run();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(read_file(bag), original);
        EXPECT_EQ(errors_in(d.log()),
                  std::vector<std::string>{"\\KVOXWRK.$$$ is not private to this user"})
            << mode;
        EXPECT_TRUE(list_dir(work).empty());
        ::rmdir(work.c_str());
    }
    // Ours, but others may write into it.
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    ::chmod(work.c_str(), 0733);
    EXPECT_EQ(d.run().status, 1);
    EXPECT_EQ(read_file(bag), original);
    EXPECT_EQ(errors_in(d.log()),
              std::vector<std::string>{"\\KVOXWRK.$$$ is not private to this user"});
}

TEST_F(OtherUser, CannotReadTheUnpackedMailAndGetsTheirBagBackAsItWas) {
    ASSERT_EQ(::chown(bag.c_str(), user->uid, user->gid), 0);
    ASSERT_EQ(::chmod(bag.c_str(), 0640), 0);
    const std::string seen = d.tmp.path + "/seen";
    // While the copies are there, the other user tries to read one.
    // clang-format off
    d.tool("FAKEUNZ", prelude + "kvunzip \"$@\" || exit 1\nw=$(h \"$3\")\n"
                                "stat -c %a \"$w\" > '" + seen + "'\n"
                                "setpriv --reuid=" + std::to_string(user->uid) +
                                " --regid=" + std::to_string(user->gid) +
                                " --clear-groups cat \"$w/0001.PKT\" >> '" + seen +
                                "' 2>/dev/null; echo \"read $?\" >> '" + seen + "'\n");
    // clang-format on
    tools("KVZIP", "FAKEUNZ");
    run_result r = d.run();
    EXPECT_EQ(r.status, 0) << d.log();
    expect_converted();
    EXPECT_EQ(read_file(seen), "700\nread 1\n");
    struct stat st {};
    ASSERT_EQ(::stat(bag.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, user->uid);
    EXPECT_EQ(st.st_gid, user->gid);
}

// ------------------------------------------------ a drive another user owns

// Everything under `path` (itself too) given to uid and gid, links as links.
void give_tree(const std::string& path, uid_t uid, gid_t gid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return;  // a file
    while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            give_tree(path + "/" + e->d_name, uid, gid);
    ::closedir(dir);
}

std::pair<uid_t, gid_t> owner_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {-1, -1};
    return {st.st_uid, st.st_gid};
}

// Started as root on a drive a user of its own owns, the run acts as that
// user: what it makes is theirs, its tools have no capability, and a link
// that user puts in place of a private place reaches nothing they could not.
class DriveOwner : public Repack {
protected:
    std::unique_ptr<temp_user> owner, third;
    std::string seen;     // where the fake tools write what they found
    std::string outside;  // root's own directory, outside the drive

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make users of its own";
        Repack::SetUp();
        owner = std::make_unique<temp_user>("o");
        third = std::make_unique<temp_user>("t");
        if (!owner->made || !third->made) GTEST_SKIP() << "useradd failed";
        ::chmod(d.tmp.path.c_str(), 0755);
        give_tree(d.c, owner->uid, owner->gid);
        seen = d.tmp.path + "/seen";
        make_dirs(seen);
        ::chmod(seen.c_str(), 0777);
        outside = d.tmp.path + "/outside";
        make_dirs(outside);
        for (const char* name : {"0001.PKT", "B0001.ZIP"})
            write_file(outside + "/" + name, "root's");
    }
    void expect_outside_untouched() {
        EXPECT_EQ(list_dir(outside), (std::vector<std::string>{"0001.PKT", "B0001.ZIP"}));
        for (const char* name : {"0001.PKT", "B0001.ZIP"}) {
            EXPECT_EQ(read_file(outside + "/" + name), "root's") << name;
            EXPECT_EQ(owner_of(outside + "/" + name), (std::pair<uid_t, gid_t>{0, 0})) << name;
        }
    }
};

// Each tool notes its capabilities (/proc/self/status of a program it
// starts, which has what it has) and who owns what it works in.
const std::string caps_line = "grep -E '^Cap(Inh|Prm|Eff|Amb)' /proc/self/status >> \"$S/caps\"\n";

TEST_F(DriveOwner, WorksAsTheOwnerAndGivesAThirdOwnersBagBackItsOwner) {
    const std::string bag2 = d.mailout + "/B0002.ZIP";
    make_bag(bag2, packets, {"-9"});
    const gid_t other_group = 1;  // neither the owner's group nor root's
    ASSERT_EQ(::chown(bag2.c_str(), third->uid, other_group), 0);
    ASSERT_EQ(::chmod(bag2.c_str(), 0644), 0);
    d.env["S"] = seen;
    d.tool("FAKEUNZ", prelude + caps_line + "exec kvunzip \"$@\"");
    // clang-format off
    d.tool("FAKEZIP", prelude + caps_line + "kvzip \"$@\" || exit 1\n"
                      "b=$(h \"$2\"); w=$(h \"$3\" | sed 's#/[^/]*$##')\n"
                      "stat -c '%u %g' \"$b\" \"${b%/*}\" \"$w\" >> \"$S/owners\"\n");
    // clang-format on
    tools("FAKEZIP", "FAKEUNZ");
    run_result r = d.run();
    EXPECT_EQ(r.status, 0) << d.log();
    expect_converted();
    EXPECT_EQ(one_x_problems(read_file(bag2)), "");
    EXPECT_EQ(bag_files(bag2), upper_names(packets));
    expect_no_strays({"B0001.ZIP", "B0002.ZIP"});
    const std::pair<uid_t, gid_t> theirs{owner->uid, owner->gid};
    EXPECT_EQ(owner_of(d.c + "/GT/KELTAVOX.LOG"), theirs);
    EXPECT_EQ(owner_of(bag), theirs);
    EXPECT_EQ(owner_of(bag2), (std::pair<uid_t, gid_t>{third->uid, other_group}));
    struct stat st {};
    ASSERT_EQ(::stat(bag2.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // The new bags, KVOXNEW.$$$ and the work directory, in both conversions.
    const std::string ids = std::to_string(owner->uid) + " " + std::to_string(owner->gid) + "\n";
    std::string want;
    for (int i = 0; i < 6; ++i) want += ids;
    EXPECT_EQ(read_file(seen + "/owners"), want);
    // Four tools, each with every set empty.
    const std::string caps = read_file(seen + "/caps");
    const std::regex none("Cap(Inh|Prm|Eff|Amb):\t0000000000000000\n");
    EXPECT_EQ(std::count(caps.begin(), caps.end(), '\n'), 16) << caps;
    EXPECT_EQ(std::regex_replace(caps, none, ""), "") << caps;
}

// A program of the owner's swaps a private place for a link during the
// run: to a directory of root's outside the drive, with a packet and a bag
// of the names the run deletes.  The run acts with the owner's rights, so
// nothing there goes, and the bag keeps its mail.
struct planted_case {
    const char* name;
    const char* zip;
    const char* unzip;
    const char* moved;  // where the place went, relative to C:'s directory
};

class PlantedLink : public DriveOwner, public ::testing::WithParamInterface<planted_case> {};

TEST_P(PlantedLink, ReachesNothingOutsideTheDrive) {
    d.env["OUT"] = outside;
    d.tool("FAKEZIP", prelude + GetParam().zip);
    d.tool("FAKEUNZ", prelude + GetParam().unzip);
    tools("FAKEZIP", "FAKEUNZ");
    run_result r = d.run();
    EXPECT_EQ(r.status, 1) << d.log();
    EXPECT_TRUE(exists(d.c + "/" + GetParam().moved)) << "the link was never planted";
    expect_outside_untouched();
    const files now = bag_files(bag);
    EXPECT_TRUE(now == packets || now == upper_names(packets)) << d.log();
}

INSTANTIATE_TEST_SUITE_P(
    Places, PlantedLink,
    ::testing::Values(
        planted_case{"WorkDirectory", real_zip,
                     "kvunzip \"$@\" || exit 1\nw=$(h \"$3\"); mv \"$w\" \"$w.gone\"; "
                     "ln -s \"$OUT\" \"$w\"",
                     "KVOXWRK.$$$.gone"},
        planted_case{"NewBagsPlace",
                     "kvzip \"$@\" || exit 1\np=$(h \"$2\"); p=${p%/*}; mv \"$p\" \"$p.gone\"; "
                     "ln -s \"$OUT\" \"$p\"",
                     real_unzip, "MAILOUT/KVOXNEW.$$$.gone"}),
    [](const auto& info) { return std::string(info.param.name); });

// What keeps a run from acting as the owner ends it before anything is
// touched: the work directories' root belonging to someone else, or a user
// that cannot be changed (here no CAP_SETUID in the bounding set).
TEST_F(DriveOwner, ARunThatCannotActAsTheOwnerTouchesNothing) {
    const std::string other = d.tmp.path + "/D";  // root's
    make_dirs(other);
    d.env["KVOX_DRIVE_D"] = other;
    struct row {
        std::vector<std::string> argv;
        std::string dir;
        const char* error;
    };
    const row rows[] = {
        {{bin("keltavox")}, other, "\\ and C:\\ belong to different users"},
        {{"/usr/bin/setpriv", "--bounding-set=-setuid", bin("keltavox")},
         d.c,
         "Unable to act as the owner of C:\\"},
    };
    const auto before = snapshot(d.tmp.path);
    for (const row& w : rows) {
        run_result r = run(w.argv, d.env, w.dir);
        EXPECT_EQ(r.status, 1) << w.error;
        EXPECT_NE(r.err.find(std::string("\nERROR:") + w.error + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(snapshot(d.tmp.path), before) << w.error;
    }
}

}  // namespace

// Ctrl-C ends the run.  At the keyboard it reaches the tool in hand, which
// ends with termination type 1, and keltavox, which must not die of it;
// from another terminal it reaches keltavox alone.  Either way the bag in
// hand is put right as after any failure (or kept, when the packer had made
// it), no other tool or bag is started, and the run ends with the
// "Interrupted" error and status 1.
struct ctrl_c_case {
    const char* name;
    const char* zip;  // fake tools: "$2" is the bag
    const char* unzip;
    std::vector<std::string> converted;  // bags of MAILOUT made anew
    std::vector<std::string> untouched;  // the rest, byte for byte
    const char* first_unchecked;         // a bag the run must not reach
    const char* tool_error;              // the failure of the bag in hand, or ""
};

void PrintTo(const ctrl_c_case& c, std::ostream* os) { *os << c.name; }

class CtrlC : public ::testing::TestWithParam<ctrl_c_case> {
protected:
    mail_drive d;
    std::map<std::string, std::string> before;

    void SetUp() override {
        const files inner = {{"0001.PKT", std::string(2000, 'i') + "inner packet\r\n"}};
        make_bag(d.mailout + "/B0001.ZIP", packets, {"-9"});
        make_bag(d.mailout + "/B0002.ZIP", packets, {"-9"});
        // G0001 holds a B bag and a G bag that holds a B bag, all needing 2.0.
        ASSERT_EQ(version_byte_of(bag_bytes(inner, {"-9"})), 20);
        const std::string inner_g = bag_bytes({{"B0003.ZIP", bag_bytes(inner, {"-9"})}}, {"-9"});
        write_file(
            d.mailout + "/G0001.ZIP",
            bag_bytes({{"B0002.ZIP", bag_bytes(inner, {"-9"})}, {"G0002.ZIP", inner_g}}, {"-9"}));
        write_file(d.mailout + "/G0002.ZIP",
                   bag_bytes({{"B0004.ZIP", bag_bytes(inner, {"-9"})}}, {"-9"}));
        for (const std::string& n : list_dir(d.mailout)) before[n] = read_file(d.mailout + "/" + n);
    }
};

TEST_P(CtrlC, EndsTheRunWithTheBagInHandPutRight) {
    const ctrl_c_case& c = GetParam();
    d.tool("FAKEZIP", prelude + c.zip);
    d.tool("FAKEUNZ", prelude + c.unzip);
    d.ini("[KELTAVOX]\r\nZIP=FAKEZIP\r\nUNZIP=FAKEUNZ\r\n");
    run_result r = d.run();
    const std::string log = d.log();
    EXPECT_EQ(r.status, 1) << r.err;

    std::vector<std::string> bags = c.converted;
    bags.insert(bags.end(), c.untouched.begin(), c.untouched.end());
    std::sort(bags.begin(), bags.end());
    EXPECT_EQ(list_dir(d.mailout), bags);
    EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
    for (const std::string& n : c.untouched)
        EXPECT_EQ(read_file(d.mailout + "/" + n), before[n]) << n;
    for (const std::string& n : c.converted) {
        EXPECT_EQ(one_x_problems(read_file(d.mailout + "/" + n)), "") << n;
        EXPECT_EQ(bag_files(d.mailout + "/" + n), upper_names(packets)) << n;
    }

    // The error closes the run, once, and nothing was started after it.
    const std::string log_end = "\r\nERROR:Interrupted\r\n";
    ASSERT_GE(log.size(), log_end.size());
    EXPECT_EQ(log.substr(log.size() - log_end.size()), log_end) << log;
    EXPECT_EQ(log.find("ERROR:Interrupted"), log.rfind("ERROR:Interrupted"));
    EXPECT_TRUE(r.err.ends_with("\nERROR:Interrupted\n\n")) << r.err;
    EXPECT_EQ(log.find(std::string("Checking ") + c.first_unchecked), std::string::npos) << log;
    if (*c.tool_error) {
        EXPECT_NE(log.find(std::string("\r\nERROR:") + c.tool_error + "\r\n"), std::string::npos)
            << log;
    }
    // Only the tool's own failure (its lines) and the interruption are errors.
    auto errors = [](const std::string& text) {
        size_t n = 0;
        for (size_t at = text.find("ERROR:"); at != std::string::npos;
             at = text.find("ERROR:", at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(errors(log), 1 + (*c.tool_error ? 1 + errors(c.tool_error) : 0)) << log;
}

const std::vector<std::string> all_bags = {"B0001.ZIP", "B0002.ZIP", "G0001.ZIP", "G0002.ZIP"};
const std::vector<std::string> g_bags = {"G0001.ZIP", "G0002.ZIP"};
const std::vector<std::string> b_bags = {"B0001.ZIP", "B0002.ZIP"};

INSTANTIATE_TEST_SUITE_P(
    Points, CtrlC,
    ::testing::Values(
        ctrl_c_case{"TheUnpackerIsStoppedByIt",
                    real_zip,
                    "kvunzip \"$@\"; kill -INT $$",
                    {},
                    all_bags,
                    "C:\\MAILOUT\\B0002.ZIP",
                    "Unable to unpack C:\\MAILOUT\\B0001.ZIP"},
        ctrl_c_case{"ItReachesUsWhileTheUnpackerWorks",
                    real_zip,
                    "kvunzip \"$@\"; s=$?; kill -INT $PPID; exit $s",
                    {},
                    all_bags,
                    "C:\\MAILOUT\\B0002.ZIP",
                    ""},
        ctrl_c_case{"ThePackerIsStoppedByIt",
                    "kill -INT $$",
                    real_unzip,
                    {},
                    all_bags,
                    "C:\\MAILOUT\\B0002.ZIP",
                    "FAKEZIP was stopped by Ctrl-C\r\n"
                    "\r\nERROR:Unable to repack C:\\MAILOUT\\B0001.ZIP"},
        // The packer goes on to the end: its bag is verified and kept.
        ctrl_c_case{"ItReachesUsWhileThePackerWorks",
                    "kill -INT $PPID; exec kvzip \"$@\"",
                    real_unzip,
                    {"B0001.ZIP"},
                    {"B0002.ZIP", "G0001.ZIP", "G0002.ZIP"},
                    "C:\\MAILOUT\\B0002.ZIP",
                    ""},
        // Inside G0001: its B bag, then the B bag of the G bag inside it.
        ctrl_c_case{"InsideAGBag", real_zip,
                    "case \"$2\" in *'$2$'*B*) kill -INT $$;; esac; exec kvunzip \"$@\"", b_bags,
                    g_bags, "C:\\MAILOUT\\G0002.ZIP", "Unable to unpack \\KVOXWRK.$2$\\B0002.ZIP"},
        ctrl_c_case{"InsideAGBagInsideAGBag", real_zip,
                    "kvunzip \"$@\"; s=$?; case \"$2\" in *'$3$'*) kill -INT $PPID;; esac; "
                    "exit $s",
                    b_bags, g_bags, "C:\\MAILOUT\\G0002.ZIP", ""}),
    [](const auto& info) { return std::string(info.param.name); });
