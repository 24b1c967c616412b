// G bags on a temporary drive: bags inside bags, converted through the
// three work directories, and put back whole when anything fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "case_name.h"
#include "testutil.h"

using namespace kvtest;

namespace {

std::string packet(const std::string& name, int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) text += "Message " + std::to_string(i) + " of " + name + "\r\n";
    return text;
}

const std::string deflated = "-9";
const std::string stored = "-0";

class GBag : public ::testing::Test {
protected:
    mail_drive d;
    std::string g = d.mailout + "/G0001.ZIP";

    // Nothing but the bags and the log left anywhere on the drive.
    void expect_no_work_dirs() {
        EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
    }
    files inner(const std::string& name) {
        temp_dir t;
        write_file(t.path + "/" + name, bag_files(g).at(name));
        return bag_files(t.path + "/" + name);
    }
    // What keeps a 1.x unpacker from reading an inner bag ("" when nothing).
    std::string inner_problems(const std::string& name) {
        return one_x_problems(bag_files(g).at(name));
    }
};

TEST_F(GBag, AnOldGBagOfOldBagsIsStillMadeAgainAndNoInnerBagRepacked) {
    files b1 = {{"0001.PKT", packet("b1", 30)}};
    std::string inner_b = bag_bytes(b1, {stored});
    write_file(g, bag_bytes({{"B1001.ZIP", inner_b}, {"README.TXT", "hello\r\n"}}, {stored}));
    files before = deep_files(g);
    run_result r = d.run();
    EXPECT_EQ(r.status, 0) << d.log();
    EXPECT_EQ(one_x_problems(read_file(g)), "");
    EXPECT_EQ(deep_files(g), before);
    EXPECT_EQ(bag_files(g).at("B1001.ZIP"), inner_b);  // not repacked
    expect_no_work_dirs();
    std::string log = d.log();
    EXPECT_NE(log.find("\r\nChecking C:\\MAILOUT\\G0001.ZIP\r\n"
                       "\r\nRequired PKUnzip Version for C:\\MAILOUT\\G0001.ZIP = 1.00\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("\r\nChecking \\KVOXWRK.$2$\\B1001.ZIP"
                       "\r\nRequired PKUnzip Version for \\KVOXWRK.$2$\\B1001.ZIP = 1.00\r\n"),
              std::string::npos)
        << log;
}

TEST_F(GBag, AnInnerBagNeedingVersion2IsConvertedAndTheGBagMadeAgain) {
    files b1 = {{"0001.PKT", packet("b1", 300)}, {"0002.PKT", packet("b2", 10)}};
    write_file(g, bag_bytes({{"B1001.ZIP", bag_bytes(b1, {deflated})},
                             {"b1002.zip", bag_bytes(b1, {stored})}},
                            {deflated}));
    files before = upper_names(deep_files(g));
    EXPECT_EQ(d.run().status, 0) << d.log();
    EXPECT_EQ(one_x_problems(read_file(g)), "");
    EXPECT_EQ(inner_problems("B1001.ZIP"), "");
    EXPECT_EQ(deep_files(g), before);
    expect_no_work_dirs();
}

TEST_F(GBag, ThreeLevelsDeepTheInnermostGBagIsAnOrdinaryFile) {
    files b = {{"0001.PKT", packet("deep", 200)}};
    std::string g3 = bag_bytes({{"B3001.ZIP", bag_bytes(b, {deflated})}}, {deflated});
    std::string g2 = bag_bytes({{"G3001.ZIP", g3}, {"B2001.ZIP", bag_bytes(b, {deflated})}},
                               {deflated});
    write_file(g, bag_bytes({{"G2001.ZIP", g2}, {"B1001.ZIP", bag_bytes(b, {deflated})}},
                            {deflated}));
    files before = deep_files(g);
    run_result r = d.run();
    EXPECT_EQ(r.status, 0) << d.log();
    EXPECT_EQ(deep_files(g), before);
    EXPECT_EQ(one_x_problems(read_file(g)), "");
    EXPECT_EQ(inner_problems("B1001.ZIP"), "");
    EXPECT_EQ(inner_problems("G2001.ZIP"), "");
    files second = inner("G2001.ZIP");
    EXPECT_EQ(second.at("G3001.ZIP"), g3);  // packed back unchanged
    EXPECT_EQ(static_cast<unsigned char>(second.at("B2001.ZIP")[4]), 10);
    expect_no_work_dirs();

    // The inner G bag's version line comes without a "Checking" line.
    std::string log = d.log();
    EXPECT_NE(log.find("\r\nRequired PKUnzip Version for \\KVOXWRK.$2$\\G2001.ZIP = 2.00\r\n"),
              std::string::npos);
    EXPECT_EQ(log.find("Checking \\KVOXWRK.$2$\\G2001.ZIP"), std::string::npos);
    EXPECT_NE(log.find("\r\nChecking \\KVOXWRK.$3$\\B2001.ZIP"), std::string::npos);
}

TEST_F(GBag, InnerFilesThatAreNotBagsGoBackUnchanged) {
    files content = {{"G1001.ZIP", "named like a G bag, but text"},
                     {"G1002.ZIP", bag_bytes({{"A.TXT", "a"}}, {stored})},
                     {"B1001.TXT", "named like a B bag"}};
    content["G1002.ZIP"] = with_versions(content["G1002.ZIP"], 0);  // needs 0: not opened
    write_file(g, bag_bytes(content, {deflated}));
    EXPECT_EQ(d.run().status, 0) << d.log();
    EXPECT_EQ(bag_files(g), content);
    EXPECT_EQ(one_x_problems(read_file(g)), "");
}

TEST_F(GBag, AGBagTheUnpackerRefusesIsLeftAsItWas) {
    // An entry named "../ESC.TXT": the name's bytes changed after zip made it.
    std::string bytes = bag_bytes({{"XYZESC.TXT", "x"}}, {deflated});
    for (size_t at; (at = bytes.find("XYZESC")) != std::string::npos;) bytes.replace(at, 3, "../");
    write_file(g, bytes);
    std::string original = read_file(g);
    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(g), original);
    expect_no_work_dirs();
    EXPECT_NE(d.log().find("\r\nERROR:Unable to unpack C:\\MAILOUT\\G0001.ZIP\r\n"),
              std::string::npos);
    EXPECT_FALSE(exists(d.c + "/ESC.TXT"));
}

// A packer that fails on one level: that level's bag goes back unchanged,
// the levels around it are still made again.
TEST_F(GBag, APackerFailingOnAnInnerGBagLeavesItUnchanged) {
    files b = {{"0001.PKT", packet("b", 100)}};
    std::string g2 = bag_bytes({{"B2001.ZIP", bag_bytes(b, {deflated})}}, {deflated});
    write_file(g, bag_bytes({{"G2001.ZIP", g2}}, {deflated}));
    d.tool("FAKEZIP", "case \"$3\" in *'$3$'*) exit 1;; esac; exec kvzip \"$@\"");
    d.ini("[KELTAVOX]\r\nZIP=FAKEZIP\r\nUNZIP=KVUNZIP\r\n");
    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(one_x_problems(read_file(g)), "");
    EXPECT_EQ(bag_files(g).at("G2001.ZIP"), g2);
    expect_no_work_dirs();
    EXPECT_NE(d.log().find("\r\nERROR:Unable to repack \\KVOXWRK.$2$\\G2001.ZIP\r\n"),
              std::string::npos);
}

// A bag that comes out of a G bag read-only (its attribute) is our own
// copy, in our own work directory: it is converted like any other, at
// either level.  The read-only guard is for the sysop's bags in MAILOUT.
TEST_F(GBag, ABagThatComesOutReadOnlyIsOurCopyAndConverted) {
    files b = {{"0001.PKT", packet("b", 100)}};
    temp_dir t;
    auto read_only_entry = [&](const std::string& name, const std::string& bytes) {
        write_file(t.path + "/" + name, bytes);
        ::chmod((t.path + "/" + name).c_str(), 0444);
    };
    read_only_entry("B2001.ZIP", bag_bytes(b, {deflated}));
    ASSERT_EQ(kvtest::run({"/usr/bin/zip", "-q", "-j", "-X", "-9", t.path + "/G2001.ZIP",
                           t.path + "/B2001.ZIP"},
                          base_env(), t.path)
                  .status,
              0);
    const std::string g2 = read_file(t.path + "/G2001.ZIP");
    read_only_entry("B1001.ZIP", bag_bytes(b, {deflated}));
    read_only_entry("G2001.ZIP", g2);
    ASSERT_EQ(kvtest::run({"/usr/bin/zip", "-q", "-j", "-X", "-9", g, t.path + "/B1001.ZIP",
                           t.path + "/G2001.ZIP"},
                          base_env(), t.path)
                  .status,
              0);
    // The unpacker gives them the attribute: a guard that looked would see it.
    {
        temp_dir out;
        ASSERT_EQ(kvtest::run({"/usr/bin/unzip", "-qq", g, "-d", out.path}, base_env(), out.path)
                      .status,
                  0);
        struct stat st {};
        ASSERT_EQ(::stat((out.path + "/B1001.ZIP").c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 0222, 0u);
    }
    files before = deep_files(g);
    run_result r = d.run();
    EXPECT_EQ(r.status, 0) << d.log();
    EXPECT_EQ(d.log().find("read-only"), std::string::npos) << d.log();
    EXPECT_EQ(deep_files(g), before);
    EXPECT_EQ(inner_problems("B1001.ZIP"), "");
    EXPECT_EQ(inner_problems("G2001.ZIP"), "");
    EXPECT_EQ(static_cast<unsigned char>(inner("G2001.ZIP").at("B2001.ZIP")[4]), 10);
    // Converted, each keeps its DOS read-only attribute in the bag made again.
    auto read_only_in = [](const std::string& bag_bytes_, const std::string& name) {
        std::vector<zip_header> entries;
        EXPECT_EQ(read_headers(bag_bytes_, entries), "");
        for (const zip_header& h : entries)
            if (h.name == name) return (h.attributes & 0x01) != 0;
        ADD_FAILURE() << name << " not in the bag";
        return false;
    };
    EXPECT_TRUE(read_only_in(read_file(g), "B1001.ZIP"));
    EXPECT_TRUE(read_only_in(read_file(g), "G2001.ZIP"));
    EXPECT_TRUE(read_only_in(bag_files(g).at("G2001.ZIP"), "B2001.ZIP"));
    expect_no_work_dirs();
}

class GBagKilled : public GBag, public ::testing::WithParamInterface<const char*> {};

TEST_P(GBagKilled, TheNextRunRestoresTheGBag) {
    files b = {{"0001.PKT", packet("b", 100)}};
    std::string g2 = bag_bytes({{"B2001.ZIP", bag_bytes(b, {deflated})}}, {deflated});
    write_file(g, bag_bytes({{"G2001.ZIP", g2}, {"B1001.ZIP", bag_bytes(b, {deflated})}},
                            {deflated}));
    std::string original = read_file(g);
    files before = deep_files(g);
    // Killed while packing the given work directory, after the new bag is made.
    d.tool("FAKEZIP", std::string("kvzip \"$@\"; case \"$3\" in *'") + GetParam() +
                          "'*) kill -9 $PPID;; esac");
    d.ini("[KELTAVOX]\r\nZIP=FAKEZIP\r\nUNZIP=KVUNZIP\r\n");
    EXPECT_EQ(d.run().status, 128 + SIGKILL);
    // The new bags are made aside: the G bag never left its name.
    EXPECT_EQ(read_file(g), original);

    // The next normal run: a new G bag left aside holds the same mail as
    // the original (its inner bags converted, so other bytes), which both
    // are unpacked to tell; it goes, and the G bag is converted again.
    d.ini("[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n");
    EXPECT_EQ(d.run().status, 0) << d.log();
    if (std::string(GetParam()) == "$2$") {
        EXPECT_NE(d.log().find("\r\nDropped C:\\MAILOUT\\KVOXNEW.$$$\\G0001.ZIP after an "
                               "interrupted run: C:\\MAILOUT\\G0001.ZIP holds its mail\r\n"),
                  std::string::npos)
            << d.log();
    }
    EXPECT_EQ(list_dir(d.mailout), (std::vector<std::string>{"G0001.ZIP"}));
    expect_no_work_dirs();
    EXPECT_EQ(deep_files(g), before);
    EXPECT_EQ(one_x_problems(read_file(g)), "");
}

INSTANTIATE_TEST_SUITE_P(Levels, GBagKilled, ::testing::Values("$$$", "$3$", "$2$"),
                         [](const auto& i) { return case_name(i.param); });

// The machine stops while an inner bag is being packed: a work directory
// holds a subdirectory of the packer's as well as copies.
TEST_F(GBag, AStopInsideAnInnerPackerIsClearedToo) {
    files b = {{"0001.PKT", packet("b", 100)}};
    write_file(g, bag_bytes({{"B1001.ZIP", bag_bytes(b, {deflated})}}, {deflated}));
    std::string original = read_file(g);
    d.tool("FAKEZIP", "case \"$3\" in *'$$$'*) s=\"$KVOX_DRIVE_C/KVOXWRK.\\$2\\$/.kvzip-Ab12Cd\"; "
                      "mkdir \"$s\"; echo part > \"$s/zi000001\"; kill -9 $PPID; exit;; esac; "
                      "exec kvzip \"$@\"");
    d.ini("[KELTAVOX]\r\nZIP=FAKEZIP\r\nUNZIP=KVUNZIP\r\n");
    EXPECT_EQ(d.run().status, 128 + SIGKILL);
    ASSERT_TRUE(exists(d.c + "/KVOXWRK.$2$/.kvzip-Ab12Cd/zi000001"));

    d.ini("[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=NOSUCH\r\n");
    d.run();
    EXPECT_EQ(read_file(g), original);
    expect_no_work_dirs();
    EXPECT_EQ(list_dir(d.mailout), (std::vector<std::string>{"G0001.ZIP"}));
}

// A tosser adds to a G bag, or a mailer sends it, while the bags inside it
// are being converted: the G bag is not made again; what stands stays, and
// the converted copies inside the work directories go.
struct g_meddling {
    const char* name;
    const char* act;  // shell, on the G bag's host path $g
    bool stays;       // a G bag stands under the name afterwards
};

class GBagMeddled : public GBag, public ::testing::WithParamInterface<g_meddling> {};

TEST_P(GBagMeddled, IsLeftAsItNowStands) {
    const g_meddling& c = GetParam();
    files b = {{"0001.PKT", packet("b", 100)}};
    const std::string inner = bag_bytes(b, {deflated});
    write_file(g, bag_bytes({{"B1001.ZIP", inner}}, {deflated}));
    // Once the G bag is unpacked, while its inner bag is converted.
    d.tool("FAKEUNZ", std::string("kvunzip \"$@\" || exit 1\n") +
                          "case \"$2\" in 'C:\\MAILOUT\\'*) g=\"$KVOX_DRIVE_C/MAILOUT/G0001.ZIP\"\n"
                          "  t=$(mktemp -d \"$KVOX_DRIVE_C/../tossed.XXXXXX\"); printf 'tossed later\\r\\n' > \"$t/NEW.PKT\"\n  " +
                          c.act + " ;; esac\n");
    d.ini("[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=FAKEUNZ\r\n");
    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(d.log().find("\r\nERROR:C:\\MAILOUT\\G0001.ZIP changed while it was being converted\r\n"),
              std::string::npos)
        << d.log();
    if (c.stays) {
        EXPECT_EQ(bag_files(g), (files{{"B1001.ZIP", inner}, {"NEW.PKT", "tossed later\r\n"}}));
        EXPECT_EQ(list_dir(d.mailout), std::vector<std::string>{"G0001.ZIP"});
    } else {
        EXPECT_EQ(list_dir(d.mailout), std::vector<std::string>{});
    }
    expect_no_work_dirs();
}

INSTANTIATE_TEST_SUITE_P(
    Tossers, GBagMeddled,
    ::testing::Values(g_meddling{"Appended", "zip -qj0 \"$g\" \"$t/NEW.PKT\"", true},
                      g_meddling{"Sent", "rm \"$g\"", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
