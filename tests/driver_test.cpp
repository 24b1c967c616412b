// The built program on a temporary drive: command line, log set-up, the
// scan of the mail directory and every text it shows and logs.
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <functional>
#include <random>

#include "case_name.h"
#include "reading_bags.h"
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

// --version, as GNU tools answer it, before anything else: one line on
// standard output, nothing on the console, no log, no bag touched.
class VersionArgument : public ::testing::TestWithParam<const char*> {};

TEST_P(VersionArgument, PrintsNameAndVersionAndDoesNothingElse) {
    mail_drive d;
    const std::string bag = stored_bag(d.mailout + "/B0001.ZIP", 20);
    const std::string bytes = read_file(bag);
    const auto listing = [&d] {
        return std::vector<std::vector<std::string>>{list_dir(d.c), list_dir(d.c + "/GT"),
                                                     list_dir(d.mailout)};
    };
    const auto before = listing();
    run_result r = run({bin(GetParam()), "--version"}, d.env, d.c, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(GetParam()) + " " KVOX_VERSION "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(d.c + "/GT/KELTAVOX.LOG"));
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(read_file(bag), bytes);
}

INSTANTIATE_TEST_SUITE_P(Programs, VersionArgument,
                         ::testing::Values("keltavox", "kvzip", "kvunzip"),
                         [](const auto& i) { return std::string(i.param); });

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

// Without a GTPATH that names a drive there is no mail to check: the run
// ends before the log, and with status 1, so that a batch file does not go
// on as if the mail had been checked.
TEST_F(Driver, WithoutAUsableGtpathTheRunEndsBeforeTheLogWithStatus1) {
    const std::string unset = "\nGTPATH is not set in your enviroment. Terminating.\n";
    const std::string no_drive =
        "\nGTPATH must begin with a drive letter, as in C:\\GT. Terminating.\n";
    const std::pair<const char*, const std::string*> cases[] = {
        {nullptr, &unset},   {"", &no_drive},       {"GT", &no_drive},
        {"\\GT", &no_drive}, {"1:\\GT", &no_drive}, {":", &no_drive}};
    stored_bag(d.mailout + "/B0001.ZIP", 20);
    const std::string bag = read_file(d.mailout + "/B0001.ZIP");
    for (const auto& [value, message] : cases) {
        const std::string what = value ? value : "(unset)";
        if (value)
            d.env["GTPATH"] = value;
        else
            d.env.erase("GTPATH");
        run_result r = d.run();
        EXPECT_EQ(r.status, 1) << what;
        EXPECT_EQ(without_dates(r.err), banner + "\nDeleting log file.\n" + *message) << what;
        EXPECT_EQ(d.log(), old_log) << what;
        EXPECT_EQ(read_file(d.mailout + "/B0001.ZIP"), bag) << what;
    }
}

// A mail directory that is not there is not an empty one: the run says so
// once and ends with 1, without recovering or scanning anything.
TEST_F(Driver, AMissingMailDirectoryIsAnErrorAndNothingIsScanned) {
    struct mail_case {
        const char* name;
        void (*place)(const std::string& mailout, const std::string& elsewhere);
        bool found;
    };
    const mail_case cases[] = {
        {"missing", [](const std::string& m, const std::string&) { ::rmdir(m.c_str()); }, false},
        {"a file",
         [](const std::string& m, const std::string&) {
             ::rmdir(m.c_str());
             write_file(m, "not a directory");
         },
         false},
        {"a dangling link",
         [](const std::string& m, const std::string& e) {
             ::rmdir(m.c_str());
             ASSERT_EQ(::symlink((e + "/none").c_str(), m.c_str()), 0);
         },
         false},
        // A link to a directory is searched through, as before.
        {"a link to a directory",
         [](const std::string& m, const std::string& e) {
             ::rmdir(m.c_str());
             make_dirs(e + "/mail");
             stored_bag(e + "/mail/B0001.ZIP", 10);
             ASSERT_EQ(::symlink((e + "/mail").c_str(), m.c_str()), 0);
         },
         true},
    };
    for (const mail_case& c : cases) {
        mail_drive m;
        temp_dir elsewhere;
        c.place(m.mailout, elsewhere.path);
        // A claimed work directory that a recovery would clear.
        make_dirs(m.c + "/KVOXWRK.$$$");
        write_file(m.c + "/KVOXWRK.$$$/0001.PKT", "copy");
        write_file(m.c + "/.kvwork.KVOXWRK.$$$", "");
        run_result r = m.run();
        const std::string log = m.log();
        if (c.found) {
            EXPECT_EQ(r.status, 0) << c.name << r.err;
            EXPECT_EQ(log.find("not found"), std::string::npos) << c.name;
            EXPECT_NE(log.find("\r\nChecking C:\\MAILOUT\\B0001.ZIP\r\n"), std::string::npos)
                << c.name;
            continue;
        }
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(without_dates(log), "\r\n<DATE>\r\n\r\nERROR:C:\\MAILOUT not found\r\n")
            << c.name;
        EXPECT_EQ(without_dates(r.err), banner +
                                            "\nDeleting log file.\n"
                                            "\nERROR:C:\\MAILOUT not found\n\n")
            << c.name;
        EXPECT_EQ(read_file(m.c + "/KVOXWRK.$$$/0001.PKT"), "copy") << c.name;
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
        stored_bag(d.mailout + "/XB0.ZIP", 20);         // not a B bag's name
        stored_bag(d.mailout + "/B000000010.ZIP", 20);  // not a DOS name
        make_dirs(d.mailout + "/B0008.ZIP");            // a directory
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
                  banner +
                      "\nDeleting log file.\n"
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
        EXPECT_NE(d.log().find(std::string("B0001.ZIP = ") + text + "\r\n"), std::string::npos)
            << ver;
        ::unlink((d.mailout + "/B0001.ZIP").c_str());
    }
}

// Bags judged by all of their headers, as B bags and as G bags: the version
// line shows what the bag needs as a whole; a damaged bag shows its first
// header's byte, is reported, left alone and makes the status 1.
struct whole_bag_case {
    const char* name;
    std::function<std::string()> make;
    const char* shown;  // the version line's value
    bool damaged;
    bool refused = false;  // whole, but kvunzip does not unpack it
};

std::string big_packet() {
    std::string big;
    for (int i = 0; i < 80; ++i) big += "Message " + std::to_string(i % 5) + " to All\r\n";
    return big;
}

std::string packets_bag(const std::vector<std::string>& options) {
    return bag_bytes({{"0001.PKT", "x"}, {"0002.PKT", big_packet()}}, options);
}

// Three packets by Info-ZIP's zip, the first stored.
std::string three_packets_bag() {
    return bag_bytes({{"0001.PKT", "x"}, {"0002.PKT", big_packet()}, {"0003.PKT", big_packet()}},
                     {"-9"});
}

// A packet deflated, byte by byte, as a packer from elsewhere writes it:
// "needs 2.0".
raw_entry deflated_packet(const std::string& name) {
    raw_entry e = stored_entry(name, big_packet());
    e.method = 8;
    e.needed = 20;
    e.packed = deflate_literals(big_packet());
    return e;
}

const whole_bag_case whole_bag_cases[] = {
    {"FirstStoredRestDeflated", [] { return packets_bag({"-9"}); }, "2.00", false},
    {"DeflatedSaying10", [] { return with_versions(packets_bag({"-9"}), 10); }, "2.00", false},
    {"StoredSaying10", [] { return packets_bag({"-0"}); }, "1.00", false},
    // Larger than the first read: a small first file stored, and a large
    // one deflated, whose central header lies beyond 64 KiB.
    {"LargerThanTheFirstRead",
     [] {
         std::mt19937 rng(1994);
         std::string noise;
         for (int i = 0; i < 100000; ++i) noise += static_cast<char>(rng());
         std::string b = bag_bytes({{"0001.PKT", "x"}, {"0002.PKT", noise}}, {"-9"});
         if (b[4] != 10) throw std::runtime_error("zip did not store the first file");
         return b;
     },
     "2.00", false},
    {"NoEndRecord",
     [] {
         std::string b = packets_bag({"-0"});
         return b.substr(0, b.size() - 22);
     },
     "1.00", true},
    {"CentralDirectoryElsewhere",
     [] {
         std::string b = packets_bag({"-0"});
         set_le(b, b.size() - 6, 7, 4);
         return b;
     },
     "1.00", true},
    {"Truncated",
     [] {
         std::string b = packets_bag({"-9"});
         return b.substr(0, b.size() - 30);
     },
     "1.00", true},
    // Bags that readers could read in more than one way are damaged; each
    // of these lost mail once, or was converted on a guess.
    {"CountsLow", [] { return with_counts(three_packets_bag(), 2, 2); }, "1.00", true},
    {"TotalCountLow", [] { return with_counts(three_packets_bag(), 3, 2); }, "1.00", true},
    {"Zip64CountsLow",
     [] {
         raw_layout l;
         l.zip64 = true;
         std::string b = raw_bag(three_packets(), l);
         const std::size_t rec = b.rfind("PK\6\6");
         set_le(b, rec + 24, 2, 8);
         set_le(b, rec + 32, 2, 8);
         return b;
     },
     "1.00", true},
    // As a G bag: a whole inner bag would disappear.
    {"InnerBagsCountLow",
     [] {
         return with_counts(
             bag_bytes({{"B0001.ZIP", packets_bag({"-9"})}, {"B0002.ZIP", packets_bag({"-0"})}},
                       {"-0"}),
             1, 1);
     },
     "1.00", true},
    {"CountWrappedPast65535", [] { return wrapped_count_bag(65537); }, "1.00", true},
    {"SecondEndRecordGivingAnotherDirectory", [] { return second_end_record_bag(three_packets()); },
     "1.00", true},
    {"CutShortByTheDirectory", cut_by_the_directory_bag, "1.00", true},
    // Two stored 1.0 entries counted, a deflated third not.
    {"DeflatedEntryNotCounted",
     [] {
         std::vector<raw_entry> e = three_packets();
         e[2] = deflated_packet("0003.PKT");
         return with_counts(raw_bag(e), 2, 2);
     },
     "1.00", true},
    {"OverlappingEntries", overlapping_bag, "1.00", true},
    {"DescriptorInTheCentralRecordOnly", central_only_descriptor_bag, "1.00", true},
    {"UnicodePathNamingAnother",
     [] {
         raw_entry e = deflated_packet("0001.PKT");
         e.extra = unicode_path("0001.PKT", "0009.PKT");
         return raw_bag({e});
     },
     "2.00", true},
    // A link as Info-ZIP makes it from a VMS entry: refused by kvunzip.
    {"LinkModeFromVms",
     [] {
         raw_entry e = deflated_packet("0001.PKT");
         e.host = 2;
         e.attr = (S_IFLNK | 0777u) << 16;
         return raw_bag({e});
     },
     "2.00", false, true},
    // Spanning markers: read with their offsets as they stand; the new bag
    // has none.
    {"SpanningMarkerDeflated",
     [] {
         return bag_bytes({{"0001.PKT", "x"}, {"0002.PKT", big_packet()}}, {"-9", "-s", "1m"});
     },
     "2.00", false},
    {"TemporaryMarkerStored",
     [] {
         raw_layout l;
         l.prefix = "PK00";
         return raw_bag(three_packets(), l);
     },
     "1.00", false},
};

void PrintTo(const whole_bag_case& c, std::ostream* os) { *os << c.name; }

class WholeBagRun : public Driver, public ::testing::WithParamInterface<whole_bag_case> {};

TEST_P(WholeBagRun, ShowsWhatTheBagNeedsAndConvertsOrReportsIt) {
    const whole_bag_case& c = GetParam();
    const std::string bytes = c.make();
    write_file(d.mailout + "/B0001.ZIP", bytes);
    write_file(d.mailout + "/G0001.ZIP", bytes);
    // The same bag inside a G bag, whose outcome follows from it.
    make_bag(d.mailout + "/G0002.ZIP", {{"B0001.ZIP", bytes}}, {"-0"});
    const std::string original = d.tmp.path + "/ORIGINAL.ZIP";
    write_file(original, bytes);
    run_result r = d.run();
    EXPECT_EQ(r.status, c.damaged || c.refused ? 1 : 0) << d.log();
    const std::string log = d.log();
    for (const char* bag :
         {"C:\\MAILOUT\\B0001.ZIP", "C:\\MAILOUT\\G0001.ZIP", "\\KVOXWRK.$2$\\B0001.ZIP"}) {
        const std::string path = bag;
        const std::string line =
            "\r\nRequired PKUnzip Version for " + path + " = " + c.shown + "\r\n";
        const std::string error = "\r\nERROR:" + path + " is damaged\r\n";
        EXPECT_NE(log.find(c.damaged ? line + error : line), std::string::npos) << bag << log;
        EXPECT_NE(r.err.find("\nRequired PKUnzip Version for " + path + " = " + c.shown +
                             (c.damaged ? "\nERROR:" + path + " is damaged\n" : "")),
                  std::string::npos)
            << bag << r.err;
        EXPECT_EQ(log.find("ERROR:Unable to unpack " + path) != std::string::npos, c.refused)
            << bag << log;
    }
    // A B bag is converted when it needs 2.0, into a bag holding exactly
    // the files Info-ZIP extracts from it; a G bag is opened and made again
    // when it is whole; a damaged bag is never touched.
    const bool b_converted = !c.damaged && !c.refused && std::string(c.shown) == "2.00";
    const std::string b_after = read_file(d.mailout + "/B0001.ZIP");
    EXPECT_EQ(b_after == bytes, !b_converted);
    if (b_converted) {
        EXPECT_EQ(with_versions(b_after, 10), b_after);  // every header 1.0
        EXPECT_EQ(b_after.compare(0, 4, "PK\3\4"), 0);   // no marker
        EXPECT_EQ(bag_files(d.mailout + "/B0001.ZIP"), upper_names(bag_files(original)));
    }
    EXPECT_EQ(log.find("KVUNZIP: Extracting from C:\\MAILOUT\\G0001.ZIP") == std::string::npos,
              c.damaged)
        << log;
    if (c.damaged) {
        EXPECT_EQ(read_file(d.mailout + "/G0001.ZIP"), bytes);
    }
    // The G bag holds its inner bag as it was, unless it was converted.
    const files inner = bag_files(d.mailout + "/G0002.ZIP");
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner.begin()->second == bytes, !b_converted);
    if (b_converted) {
        EXPECT_EQ(one_x_problems(inner.begin()->second), "");
    }
    if (!c.refused) {
        EXPECT_EQ(log.find("Unable to unpack"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Bags, WholeBagRun, ::testing::ValuesIn(whole_bag_cases),
                         [](const auto& info) { return std::string(info.param.name); });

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

// The log is only ever a regular file that may be written: whatever else
// stands at its path is left as it is, the run goes on without a log, and
// its status is 1.  A FIFO must not hold the run: the time limit fails it.
TEST_F(Driver, ALogThatCannotBeOpenedIsReportedAndTheRunGoesOn) {
    const std::string at = d.c + "/GT/KELTAVOX.LOG";
    const std::string long_dir(90, 'X');
    struct log_case {
        const char* name;
        std::string gtpath;
        std::string shown;
        std::function<void()> place;  // what stands at the log's path
        std::function<void()> check;  // that it was left as it was
    };
    int reader = -1;
    auto still_a_fifo = [&] {
        struct stat st {};
        EXPECT_TRUE(::lstat(at.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    };
    std::vector<log_case> cases = {
        {"no such directory", "C:\\NOWHERE", "C:\\NOWHERE\\KELTAVOX.LOG", [] {}, [] {}},
        {"path too long", "C:\\" + long_dir, "C:\\" + long_dir + "\\KELTAVOX.LOG", [] {}, [] {}},
        // Read-only, so that not even a delete would take it out of the way.
        {"a FIFO", "C:\\GT", "C:\\GT\\KELTAVOX.LOG",
         [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0444), 0); }, still_a_fifo},
        // With a reader the open itself would succeed.
        {"a FIFO being read", "C:\\GT", "C:\\GT\\KELTAVOX.LOG",
         [&] {
             ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
             reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK);
             ASSERT_GE(reader, 0);
         },
         [&] {
             still_a_fifo();
             char buf[64];
             EXPECT_EQ(::read(reader, buf, sizeof buf), 0) << "written into the FIFO";
             ::close(reader);
         }},
        {"a directory", "C:\\GT", "C:\\GT\\KELTAVOX.LOG", [&] { make_dirs(at + "/INSIDE"); },
         [&] { EXPECT_EQ(list_dir(at), std::vector<std::string>{"INSIDE"}); }},
        // DOS can neither delete nor write a read-only file; nor may root.
        {"a read-only log", "C:\\GT", "C:\\GT\\KELTAVOX.LOG",
         [&] {
             write_file(at, old_log);
             ::chmod(at.c_str(), 0444);
         },
         [&] { EXPECT_EQ(read_file(at), old_log); }},
    };
    if (::geteuid() == 0)  // only root makes device nodes
        cases.push_back({"a device", "C:\\GT", "C:\\GT\\KELTAVOX.LOG",
                         [&] { ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0); },
                         [&] {
                             struct stat st {};
                             EXPECT_TRUE(::lstat(at.c_str(), &st) == 0 && S_ISCHR(st.st_mode));
                         }});
    stored_bag(d.mailout + "/B0001.ZIP", 10);
    for (const log_case& c : cases) {
        ::unlink(at.c_str());
        ::rmdir((at + "/INSIDE").c_str());
        ::rmdir(at.c_str());
        c.place();
        d.env["GTPATH"] = c.gtpath;
        run_result r = kvtest::run({bin("keltavox")}, d.env, d.c, false, 20);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find("\nDeleting log file.\n\nUnable to open log file " + c.shown +
                             "\n\nLooking for C:\\MAILOUT\\b0*.*"
                             "\nChecking C:\\MAILOUT\\B0001.ZIP"),
                  std::string::npos)
            << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << c.name;
        c.check();
    }
}

// A log that fails a write (the test builds' seam gives it room for so many
// bytes, then fails every write as a full disk does) is told once, on the
// console; it keeps what it took, the run goes on without it and converts
// its bags, and its status is 1.
TEST_F(Driver, ALogThatCannotBeWrittenIsToldOnceAndTheRunGoesOn) {
    auto put_bags = [&] {
        stored_bag(d.mailout + "/B0001.ZIP", 20);
        stored_bag(d.mailout + "/B0002.ZIP", 20);
    };
    put_bags();
    ASSERT_EQ(d.run().status, 0);
    const std::string whole = without_dates(d.log());  // the log with room
    // Room for nothing, for part of the first lines, for part of the run.
    for (const std::size_t room : {std::size_t{0}, std::size_t{100}, whole.size() / 2}) {
        put_bags();
        d.env["KVOX_SEAM_LOG"] = std::to_string(room);
        run_result r = d.run();
        EXPECT_EQ(r.status, 1) << room;
        const std::string told = "\nERROR:Unable to write to the log file C:\\GT\\KELTAVOX.LOG\n";
        EXPECT_NE(r.err.find(told), std::string::npos) << room << r.err;
        EXPECT_EQ(r.err.find(told), r.err.rfind(told)) << room << ": told once";
        EXPECT_EQ(r.err.find("ERROR"), r.err.find(told) + 1) << room << ": the only error";
        EXPECT_GE(d.log().size(), room);
        const std::string log = without_dates(d.log());
        EXPECT_LT(log.size(), whole.size()) << room;
        EXPECT_EQ(whole.compare(0, log.size(), log), 0) << room << ": " << log;
        EXPECT_EQ(version_byte(d.mailout + "/B0001.ZIP"), 10) << room;
        EXPECT_EQ(version_byte(d.mailout + "/B0002.ZIP"), 10) << room;
    }
}

// A link at the log's path goes, as a file would, and never what it points
// to: the new log is a file of its own.
TEST_F(Driver, ALinkAtTheLogsPathIsReplacedAndNeverWrittenThrough) {
    const std::string at = d.c + "/GT/KELTAVOX.LOG";
    temp_dir elsewhere;
    const std::string target = elsewhere.path + "/TARGET.LOG";
    write_file(target, "not the log\n");
    for (mode_t mode : {0644, 0444}) {
        ::chmod(target.c_str(), mode);
        ::unlink(at.c_str());
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
        run_result r = d.run();
        EXPECT_EQ(r.status, 0) << mode << r.err;
        EXPECT_EQ(read_file(target), "not the log\n") << mode;
        struct stat st {};
        EXPECT_TRUE(::lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << mode;
        EXPECT_EQ(without_dates(d.log()).rfind("\r\n<DATE>\r\n\r\nLooking for", 0), 0u) << mode;
    }
}

}  // namespace
