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

// Three levels deep a G bag would need a fourth work directory, and there is
// none: one that would be opened (any ZIP bag of a version but 0) goes back
// into its G bag unchanged and is told; the status is 1.  What would not be
// opened stays unsaid.
struct deep_case {
    const char* name;
    const char* entry;  // its name in the G bag two deep
    bool bag;           // a G bag of a B bag that needs 2.0; else a text
    int ver;            // 0: the versions as zip made them
    bool told;
};

void PrintTo(const deep_case& c, std::ostream* os) { *os << c.name; }

class TooDeep : public GBag, public ::testing::WithParamInterface<deep_case> {};

TEST_P(TooDeep, TheInnermostGBagGoesBackAsItIsAndIsTold) {
    const deep_case& c = GetParam();
    files b = {{"0001.PKT", packet("deep", 200)}};
    std::string g3 =
        c.bag ? bag_bytes({{"B3001.ZIP", bag_bytes(b, {deflated})}}, {c.ver ? stored : deflated})
              : "named like a G bag, but text";
    if (c.ver) g3 = with_versions(g3, c.ver == -1 ? 0 : c.ver);
    std::string g2 =
        bag_bytes({{c.entry, g3}, {"B2001.ZIP", bag_bytes(b, {deflated})}}, {deflated});
    write_file(g,
               bag_bytes({{"G2001.ZIP", g2}, {"B1001.ZIP", bag_bytes(b, {deflated})}}, {deflated}));
    files before = deep_files(g);
    run_result r = d.run();
    EXPECT_EQ(r.status, c.told ? 1 : 0) << d.log();
    EXPECT_EQ(deep_files(g), before);
    EXPECT_EQ(one_x_problems(read_file(g)), "");
    EXPECT_EQ(inner_problems("B1001.ZIP"), "");
    EXPECT_EQ(inner_problems("G2001.ZIP"), "");
    files second = inner("G2001.ZIP");
    EXPECT_EQ(second.at(c.entry), g3);  // packed back unchanged
    EXPECT_EQ(static_cast<unsigned char>(second.at("B2001.ZIP")[4]), 10);
    expect_no_work_dirs();

    // The inner G bag's version line comes without a "Checking" line.
    std::string log = d.log();
    EXPECT_NE(log.find("\r\nRequired PKUnzip Version for \\KVOXWRK.$2$\\G2001.ZIP = 2.00\r\n"),
              std::string::npos);
    EXPECT_EQ(log.find("Checking \\KVOXWRK.$2$\\G2001.ZIP"), std::string::npos);
    EXPECT_NE(log.find("\r\nChecking \\KVOXWRK.$3$\\B2001.ZIP"), std::string::npos);
    const std::string told =
        std::string("\r\nERROR:\\KVOXWRK.$3$\\") + c.entry + " lies too deep to be opened\r\n";
    EXPECT_EQ(log.find(told) != std::string::npos, c.told) << log;
    EXPECT_EQ(r.err.find("\nERROR:\\KVOXWRK.$3$\\" + std::string(c.entry) + " lies too deep") !=
                  std::string::npos,
              c.told);
}

INSTANTIATE_TEST_SUITE_P(ThirdLevel, TooDeep,
                         ::testing::Values(deep_case{"NeedsTwo", "G3001.ZIP", true, 0, true},
                                           deep_case{"OfVersionOne", "G3001.ZIP", true, 10, true},
                                           deep_case{"NeedsNothing", "G3001.ZIP", true, -1, false},
                                           deep_case{"AText", "G3001.ZIP", false, 0, false}),
                         [](const auto& i) { return std::string(i.param.name); });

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
    kvtest::run_info_zip(
        {"/usr/bin/zip", "-q", "-j", "-X", "-9", t.path + "/G2001.ZIP", t.path + "/B2001.ZIP"},
        base_env(), t.path);
    const std::string g2 = read_file(t.path + "/G2001.ZIP");
    read_only_entry("B1001.ZIP", bag_bytes(b, {deflated}));
    read_only_entry("G2001.ZIP", g2);
    kvtest::run_info_zip(
        {"/usr/bin/zip", "-q", "-j", "-X", "-9", g, t.path + "/B1001.ZIP", t.path + "/G2001.ZIP"},
        base_env(), t.path);
    // The unpacker gives them the attribute: a guard that looked would see it.
    {
        temp_dir out;
        kvtest::run_info_zip({"/usr/bin/unzip", "-qq", g, "-d", out.path}, base_env(), out.path);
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
    write_file(g,
               bag_bytes({{"G2001.ZIP", g2}, {"B1001.ZIP", bag_bytes(b, {deflated})}}, {deflated}));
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

// A new G bag left aside by a run stopped before its swap, when the next
// run cannot unpack the two to compare them (an unpacker that cannot be
// run, as a full disk or a Ctrl-C would make it fail): each file is named
// by what it is, the one left waits in the private place, and the run
// after drops it, as the bag holds its mail.
TEST_F(GBag, AComparisonThatCannotRunNamesEachFileByWhatItIs) {
    const files b = {{"0001.PKT", packet("b", 100)}};
    write_file(g, bag_bytes({{"B1001.ZIP", bag_bytes(b, {deflated})}}, {deflated}));
    const files before = deep_files(g);
    d.tool("FAKEZIP", "kvzip \"$@\"; case \"$3\" in *'$2$'*) kill -9 $PPID;; esac");
    d.ini("[KELTAVOX]\r\nZIP=FAKEZIP\r\nUNZIP=KVUNZIP\r\n");
    ASSERT_EQ(d.run().status, 128 + SIGKILL);
    ASSERT_TRUE(exists(d.mailout + "/KVOXNEW.$$$/G0001.ZIP"));

    d.ini("[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=NOSUCH\r\n");
    EXPECT_EQ(d.run().status, 1);
    const std::string waiting = d.mailout + "/KVOXNEW.$$$/.kvleft.G0001.ZIP";
    EXPECT_NE(d.log().find("\r\nERROR:Unable to compare C:\\MAILOUT\\G0001.ZIP with the file an "
                           "interrupted run left, kept as " +
                           waiting + "\r\n"),
              std::string::npos)
        << d.log();
    EXPECT_EQ(d.log().find("the original"), std::string::npos) << d.log();
    EXPECT_TRUE(exists(waiting));

    d.ini("[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n");
    EXPECT_EQ(d.run().status, 0) << d.log();
    EXPECT_NE(d.log().find("\r\nDropped C:\\MAILOUT\\KVOXNEW.$$$\\.kvleft.G0001.ZIP after an "
                           "interrupted run: C:\\MAILOUT\\G0001.ZIP holds its mail\r\n"),
              std::string::npos)
        << d.log();
    EXPECT_EQ(list_dir(d.mailout), (std::vector<std::string>{"G0001.ZIP"}));
    EXPECT_EQ(deep_files(g), upper_names(before));
    expect_no_work_dirs();
}

// Stopped on the way of a file system that cannot swap, with the G bag's
// original kept hidden beside a converted G bag under the name, or with a
// converted G bag taken away again beside the original: the next run
// compares the two by their mail, handing the unpacker only DOS names (a
// second name of the hidden file in a comparison place), drops the hidden
// one and ends with status 0.
TEST_F(GBag, AHiddenGBagLeftOnTheFallbackIsComparedByItsMail) {
    const files b = {{"0001.PKT", packet("b", 100)}};
    write_file(g, bag_bytes({{"B1001.ZIP", bag_bytes(b, {deflated})}}, {deflated}));
    const std::string original = read_file(g);
    ASSERT_EQ(d.run().status, 0) << d.log();
    const std::string converted = read_file(g);
    ASSERT_NE(converted, original);
    const struct {
        const char* hidden;
        const std::string* under_name;
        const std::string* left;
    } rows[] = {{".kvkeep.G0001.ZIP", &converted, &original},
                {".kvnew.G0001.ZIP", &original, &converted}};
    for (const auto& r : rows) {
        ::unlink(g.c_str());
        write_file(g, *r.under_name);
        write_file(d.mailout + "/" + r.hidden, *r.left);
        EXPECT_EQ(d.run().status, 0) << r.hidden << d.log();
        EXPECT_NE(
            d.log().find(std::string("\r\nDropped C:\\MAILOUT\\") + r.hidden +
                         " after an interrupted run: C:\\MAILOUT\\G0001.ZIP holds its mail\r\n"),
            std::string::npos)
            << d.log();
        EXPECT_EQ(d.log().find("not a DOS file name"), std::string::npos) << d.log();
        EXPECT_EQ(list_dir(d.mailout), (std::vector<std::string>{"G0001.ZIP"}));
        EXPECT_EQ(one_x_problems(read_file(g)), "");
        expect_no_work_dirs();
    }
}

// The machine stops while an inner bag is being packed: a work directory
// holds a subdirectory of the packer's as well as copies.
TEST_F(GBag, AStopInsideAnInnerPackerIsClearedToo) {
    files b = {{"0001.PKT", packet("b", 100)}};
    write_file(g, bag_bytes({{"B1001.ZIP", bag_bytes(b, {deflated})}}, {deflated}));
    std::string original = read_file(g);
    d.tool("FAKEZIP",
           "case \"$3\" in *'$$$'*) s=\"$KVOX_DRIVE_C/KVOXWRK.\\$2\\$/.kvzip-Ab12Cd\"; "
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
    d.tool(
        "FAKEUNZ",
        std::string("kvunzip \"$@\" || exit 1\n") +
            "case \"$2\" in 'C:\\MAILOUT\\'*) g=\"$KVOX_DRIVE_C/MAILOUT/G0001.ZIP\"\n"
            "  t=$(mktemp -d \"$KVOX_DRIVE_C/../tossed.XXXXXX\"); printf 'tossed later\\r\\n' > \"$t/NEW.PKT\"\n  " +
            c.act + " ;; esac\n");
    d.ini("[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=FAKEUNZ\r\n");
    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        d.log().find("\r\nERROR:C:\\MAILOUT\\G0001.ZIP changed while it was being converted\r\n"),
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

INSTANTIATE_TEST_SUITE_P(Tossers, GBagMeddled,
                         ::testing::Values(g_meddling{"Appended", "zip -qj0 \"$g\" \"$t/NEW.PKT\"",
                                                      true},
                                           g_meddling{"Sent", "rm \"$g\"", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------- searches that fail

// A search that cannot list its directory (the test builds' seam makes one
// fail) is told, and is no empty list: a bag in MAILOUT stays as it is, and
// a G bag whose work directory could not be searched is not made again (at
// the second level, the G bag around it still is).  Each search place in
// turn.
struct failing_search {
    const char* name;
    const char* pattern;
    bool b_converted;     // C:\MAILOUT\B0001.ZIP
    bool g_made_again;    // C:\MAILOUT\G0001.ZIP
    bool inner_g_as_was;  // G2001.ZIP inside it, when it was made again
};

void PrintTo(const failing_search& c, std::ostream* os) { *os << c.name; }

class SearchFails : public GBag, public ::testing::WithParamInterface<failing_search> {};

TEST_P(SearchFails, IsToldAndNoBagIsMadeAgainWithoutIt) {
    const failing_search& c = GetParam();
    files b = {{"0001.PKT", packet("mail", 200)}};
    const std::string b_bag = bag_bytes(b, {deflated});
    const std::string g2 = bag_bytes({{"B2001.ZIP", b_bag}}, {deflated});
    write_file(d.mailout + "/B0001.ZIP", b_bag);
    write_file(g, bag_bytes({{"G2001.ZIP", g2}, {"B1001.ZIP", b_bag}}, {deflated}));
    const std::string g_before = read_file(g);
    d.env["KVOX_SEAM_SEARCH"] = c.pattern;

    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    const std::string told = std::string("ERROR:Unable to search ") + c.pattern;
    const std::string log = d.log();
    EXPECT_NE(log.find("\r\n" + told + "\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(told), log.rfind(told)) << "told once";
    EXPECT_NE(r.err.find("\n" + told + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(version_byte(d.mailout + "/B0001.ZIP"), c.b_converted ? 10 : 20);
    EXPECT_EQ(bag_files(d.mailout + "/B0001.ZIP"), b);
    if (!c.g_made_again) {
        EXPECT_TRUE(read_file(g) == g_before);
    } else {
        EXPECT_EQ(one_x_problems(read_file(g)), "");
        EXPECT_EQ(inner_problems("B1001.ZIP"), "");
        EXPECT_EQ(bag_files(g).at("G2001.ZIP") == g2, c.inner_g_as_was);
    }
    EXPECT_EQ(list_dir(d.mailout), (std::vector<std::string>{"B0001.ZIP", "G0001.ZIP"}));
    expect_no_work_dirs();
}

INSTANTIATE_TEST_SUITE_P(
    Places, SearchFails,
    ::testing::Values(
        failing_search{"BBagsInMailout", "C:\\MAILOUT\\b0*.*", false, true, false},
        failing_search{"GBagsInMailout", "C:\\MAILOUT\\g0*.*", true, false, false},
        failing_search{"GBagsInTheSecondLevel", "\\KVOXWRK.$2$\\g*.*", true, false, false},
        failing_search{"BBagsInTheSecondLevel", "\\KVOXWRK.$2$\\b*.*", true, false, false},
        failing_search{"BBagsInTheThirdLevel", "\\KVOXWRK.$3$\\b*.*", true, true, true},
        failing_search{"GBagsInTheThirdLevel", "\\KVOXWRK.$3$\\g*.*", true, true, true}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
