// The built program on a temporary drive: command line, log set-up, the
// scan of the mail directory and every text it shows and logs.
#include <gtest/gtest.h>

#include "case_name.h"
#include "testutil.h"

using namespace kvtest;

namespace {

const std::string banner =
    "\n     Keltavox Version 1.00  by the Keltavox developers\n"
    "\n                        <DATE>\n";

const std::string help =
    "\nKeltavox is a utility for GT Power Sysops who run Quendal"
    "\nit is designed to check outgoing B and G mailbags to ensure"
    "\nthat they have been archived with PKZIP 1.10. If it finds a"
    "\nbag that has been packed with a later version of PKZIP it"
    "\nwill attempt to convert it to version 1.10 by unpacking and"
    "\nrepacking the bag.\n"
    "\nKeltavox has one parameter if you want to keep a log file of"
    "\nit's operation simple start like this:\n"
    "\n     Keltavox log\n"
    "\nIf no command line is entered the log file will be deleted at"
    "\nthe end of each run.\nThe only other command line parameter is:\n"
    "\n     Keltavox ?\n\nTo print this screen.\n";

std::string stored_bag(const std::string& path, int ver) {
    make_bag(path, {{"0001.PKT", "packet " + path}}, {"-0"});
    set_version_byte(path, ver);
    return path;
}

class Driver : public ::testing::Test {
protected:
    mail_drive d;
    const std::string old_log = "left by an earlier run\r\n";
    void SetUp() override { write_file(d.c + "/GT/KELTAVOX.LOG", old_log); }
};

class HelpArgument : public Driver, public ::testing::WithParamInterface<const char*> {};

TEST_P(HelpArgument, ShowsHelpWithStatus10AndLeavesTheLogAlone) {
    run_result r = d.run({GetParam()});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(without_dates(r.err), banner + help);
    EXPECT_EQ(d.log(), old_log);
}

INSTANTIATE_TEST_SUITE_P(Arguments, HelpArgument,
                         ::testing::Values("?", "?x", "??log", "/?", "-?", "-h", "--help"),
                         [](const auto& i) { return case_name(i.param); });

TEST_F(Driver, UnknownArgumentEndsWithStatus1TouchingNothing) {
    stored_bag(d.mailout + "/B0001.ZIP", 20);
    std::string before = read_file(d.mailout + "/B0001.ZIP");
    run_result r = d.run({"logg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(without_dates(r.err),
              banner + "\nUnknown parameter logg. Keltavox ? shows the help.\n");
    EXPECT_EQ(d.log(), old_log);
    EXPECT_EQ(read_file(d.mailout + "/B0001.ZIP"), before);
}

TEST_F(Driver, WithoutGtpathTheRunEndsBeforeTheLog) {
    d.env.erase("GTPATH");
    run_result r = d.run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_dates(r.err),
              banner + "\nDeleting log file.\n" +
                  "\nGTPATH is not set in your enviroment. Terminating.\n");
    EXPECT_EQ(d.log(), old_log);
}

TEST_F(Driver, GtpathWithoutADriveLetterEndsTheRun) {
    for (const char* value : {"", "GT", "\\GT", "1:\\GT", ":"}) {
        d.env["GTPATH"] = value;
        run_result r = d.run();
        EXPECT_EQ(r.status, 0) << value;
        EXPECT_EQ(without_dates(r.err),
                  banner + "\nDeleting log file.\n" +
                      "\nGTPATH must begin with a drive letter, as in C:\\GT. "
                      "Terminating.\n")
            << value;
        EXPECT_EQ(d.log(), old_log) << value;
    }
}

// Every kind of file the scan meets, none needing conversion.
class Scan : public Driver {
protected:
    void SetUp() override {
        Driver::SetUp();
        stored_bag(d.mailout + "/B0001.ZIP", 10);
        stored_bag(d.mailout + "/B0002.ZIP", 19);
        stored_bag(d.mailout + "/B0003.ZIP", 0);
        write_file(d.mailout + "/B0004.TXT", "Only named like a bag\r\n");
        write_file(d.mailout + "/B0005", "");
        write_file(d.mailout + "/B0006", std::string("PK\3\4", 4));  // too short
        stored_bag(d.mailout + "/b0007.zip", 11);
        stored_bag(d.mailout + "/XB0.ZIP", 20);    // not a B bag's name
        stored_bag(d.mailout + "/B000000010.ZIP", 20);  // not a DOS name
        make_dirs(d.mailout + "/B0008.ZIP");       // a directory
        write_file(d.mailout + "/G0001.ZIP", "not a zip");
        stored_bag(d.mailout + "/G0002.ZIP", 0);
        snapshot = list_dir(d.mailout);
    }
    std::vector<std::string> snapshot;
};

TEST_F(Scan, ReportsEveryBagOnBothChannels) {
    for (const char* arg : {"", "log", "LOG"}) {
        run_result r = arg[0] ? d.run({arg}) : d.run();
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(without_dates(d.log()),
                  "\r\n<DATE>\r\n"
                  "\r\nLooking for C:\\MAILOUT\\b0*.*\r\n"
                  "\r\nChecking C:\\MAILOUT\\B0001.ZIP"
                  "\r\nRequired PKUnzip Version for C:\\MAILOUT\\B0001.ZIP = 1.00\r\n"
                  "\r\nChecking C:\\MAILOUT\\B0002.ZIP"
                  "\r\nRequired PKUnzip Version for C:\\MAILOUT\\B0002.ZIP = 1.09\r\n"
                  "\r\nChecking C:\\MAILOUT\\B0003.ZIP"
                  "\r\nRequired PKUnzip Version for C:\\MAILOUT\\B0003.ZIP = 0.00\r\n"
                  "\r\nChecking C:\\MAILOUT\\B0004.TXT"
                  "\r\nChecking C:\\MAILOUT\\B0005"
                  "\r\nChecking C:\\MAILOUT\\B0006"
                  "\r\nChecking C:\\MAILOUT\\b0007.zip"
                  "\r\nRequired PKUnzip Version for C:\\MAILOUT\\b0007.zip = 1.01\r\n"
                  "\r\nLooking for C:\\MAILOUT\\g0*.*\r\n"
                  "\r\nChecking C:\\MAILOUT\\G0001.ZIP\r\n"
                  "\r\nChecking C:\\MAILOUT\\G0002.ZIP\r\n"
                  "\r\nRequired PKUnzip Version for C:\\MAILOUT\\G0002.ZIP = 0.00\r\n")
            << arg;
        EXPECT_EQ(without_dates(r.err),
                  banner + "\nDeleting log file.\n"
                           "\nLooking for C:\\MAILOUT\\b0*.*"
                           "\nChecking C:\\MAILOUT\\B0001.ZIP"
                           "\nRequired PKUnzip Version for C:\\MAILOUT\\B0001.ZIP = 1.00"
                           "\nChecking C:\\MAILOUT\\B0002.ZIP"
                           "\nRequired PKUnzip Version for C:\\MAILOUT\\B0002.ZIP = 1.09"
                           "\nChecking C:\\MAILOUT\\B0003.ZIP"
                           "\nRequired PKUnzip Version for C:\\MAILOUT\\B0003.ZIP = 0.00"
                           "\nChecking C:\\MAILOUT\\B0004.TXT"
                           "\nChecking C:\\MAILOUT\\B0005"
                           "\nChecking C:\\MAILOUT\\B0006"
                           "\nChecking C:\\MAILOUT\\b0007.zip"
                           "\nRequired PKUnzip Version for C:\\MAILOUT\\b0007.zip = 1.01"
                           "\nLooking for C:\\MAILOUT\\g0*.*"
                           "\nChecking C:\\MAILOUT\\G0001.ZIP"
                           "\nChecking C:\\MAILOUT\\G0002.ZIP"
                           "\nRequired PKUnzip Version for C:\\MAILOUT\\G0002.ZIP = 0.00"
                           "\n");
        EXPECT_EQ(list_dir(d.mailout), snapshot);
        EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
    }
}

TEST_F(Driver, VersionLinePrintsTheRemainderInTwoDigits) {
    const std::pair<int, const char*> cases[] = {
        {1, "0.01"}, {9, "0.09"}, {10, "1.00"}, {11, "1.01"}, {19, "1.09"}};
    for (const auto& [ver, text] : cases) {
        stored_bag(d.mailout + "/B0001.ZIP", ver);
        d.run();
        EXPECT_NE(d.log().find(std::string("B0001.ZIP = ") + text + "\r\n"),
                  std::string::npos)
            << ver;
        ::unlink((d.mailout + "/B0001.ZIP").c_str());
    }
}

TEST_F(Driver, MailIsInMailoutAtTheRootOfGtpathsDrive) {
    std::string dr = d.tmp.path + "/D";
    make_dirs(dr + "/GT/MAILOUT");
    make_dirs(dr + "/MAILOUT");
    stored_bag(dr + "/MAILOUT/B0001.ZIP", 10);
    stored_bag(dr + "/GT/MAILOUT/B0002.ZIP", 10);
    d.env["KVOX_DRIVE_D"] = dr;
    d.env["GTPATH"] = "D:\\GT";
    EXPECT_EQ(d.run().status, 0);
    std::string log = read_file(dr + "/GT/KELTAVOX.LOG");
    EXPECT_NE(log.find("\r\nChecking D:\\MAILOUT\\B0001.ZIP\r\n"), std::string::npos);
    EXPECT_EQ(log.find("B0002"), std::string::npos);
    EXPECT_EQ(d.log(), old_log);  // C:\GT is not GTPATH any more
}

TEST_F(Driver, AnEarlierLogIsReplaced) {
    d.run();
    EXPECT_EQ(without_dates(d.log()).rfind("\r\n<DATE>\r\n\r\nLooking for", 0), 0u);
}

TEST_F(Driver, ALogThatCannotBeOpenedIsReportedAndTheRunGoesOn) {
    std::string long_dir(90, 'X');
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\NOWHERE", "C:\\NOWHERE\\KELTAVOX.LOG"},
        {"C:\\" + long_dir, "C:\\" + long_dir + "\\KELTAVOX.LOG"}};
    stored_bag(d.mailout + "/B0001.ZIP", 10);
    for (const auto& [gtpath, shown] : cases) {
        d.env["GTPATH"] = gtpath;
        run_result r = d.run();
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("\nDeleting log file.\n\nUnable to open log file " + shown +
                             "\n\nLooking for C:\\MAILOUT\\b0*.*"
                             "\nChecking C:\\MAILOUT\\B0001.ZIP"),
                  std::string::npos)
            << r.err;
    }
}

}  // namespace
