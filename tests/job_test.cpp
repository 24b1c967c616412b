// The whole job on a mail directory of every kind of bag, with GTPATH on a
// drive other than the current one: what the bags hold afterwards, what is
// left on the drives, and the log, byte for byte, with the tools' own output
// between the program's lines.
#include <gtest/gtest.h>

#include "testutil.h"

using namespace kvtest;

namespace {

std::string packet(const std::string& name) {
    std::string text;
    for (int i = 0; i < 50; ++i) text += "Message " + std::to_string(i) + " in " + name + "\r\n";
    return text;
}

files packets(std::initializer_list<const char*> names) {
    files f;
    for (const char* n : names) f[n] = packet(n);
    return f;
}

const std::vector<std::string> deflated = {"-9"};
const std::vector<std::string> stored = {"-0"};

// What our unpacker and packer write into the log for one bag.
std::string unpacked(const std::string& bag, std::initializer_list<const char*> names) {
    std::string t = "KVUNZIP: Extracting from " + bag + "\r\n";
    for (const char* n : names) t += std::string(" Extracting: ") + n + "\r\n";
    size_t k = names.size();
    return t + "KVUNZIP: " + std::to_string(k) + (k == 1 ? " file" : " files") + " extracted\r\n";
}

// How kvzip packed each file, read from the bags it made, through every
// level: its log line says the same.
std::map<std::string, std::string> notes;

void collect_notes(const std::string& bytes) {
    for (const auto& [name, how] : packing_notes(bytes)) notes[name] = how;
    temp_dir t;
    write_file(t.path + "/BAG.ZIP", bytes);
    for (const auto& [name, inner] : bag_files(t.path + "/BAG.ZIP"))
        if (inner.rfind("PK\3\4", 0) == 0) collect_notes(inner);
}

// The packer makes each new bag aside, in the private place beside the bag.
std::string packed(const std::string& bag, std::initializer_list<const char*> names) {
    const std::size_t cut = bag.rfind('\\') + 1;
    std::string t =
        "KVZIP: Creating " + bag.substr(0, cut) + "KVOXNEW.$$$\\" + bag.substr(cut) + "\r\n";
    for (const char* n : names) t += std::string(" Adding: ") + n + " " + notes[n] + "\r\n";
    size_t k = names.size();
    return t + " Testing: OK\r\nKVZIP: " + std::to_string(k) + (k == 1 ? " file" : " files") +
           " packed\r\n";
}

std::string checking_b(const std::string& bag) { return "\r\nChecking " + bag; }
std::string version(const std::string& bag, const char* v) {
    return "\r\nRequired PKUnzip Version for " + bag + " = " + v + "\r\n";
}

class WholeJob : public ::testing::Test {
protected:
    mail_drive d;  // the current drive C: holds the work directories
    std::string dr = d.tmp.path + "/D";
    std::string mail = dr + "/MAILOUT";
    std::map<std::string, std::string> before;  // every file of MAILOUT
    std::map<std::string, files> deep_before;   // every bag's files

    void put(const std::string& name, const std::string& bytes) {
        write_file(mail + "/" + name, bytes);
    }

    void SetUp() override {
        make_dirs(dr + "/GT/KELTA");
        make_dirs(mail);
        write_file(dr + "/GT/KELTA/KELTA.INI", "[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n");
        d.env["KVOX_DRIVE_D"] = dr;
        d.env["GTPATH"] = "D:\\GT";

        put("B0000001.MO1", bag_bytes(packets({"0001.PKT", "0002.PKT"}), deflated));
        put("B0000002.MO1", bag_bytes(packets({"0003.PKT"}), stored));
        std::string v19 = bag_bytes(packets({"0004.PKT"}), stored);
        v19[4] = 19;
        put("B0000003.MO1", v19);
        put("B0000004.MO1", bag_bytes(packets({"0005.PKT"}), {"-fz"}));
        put("B0000005.TXT", "A text file named like a bag\r\n");
        put("B0000006.MO1", "");
        put("B0000007.MO1", "PK\3");
        put("G0000001.MO1",
            bag_bytes({{"B1000001.MO1", bag_bytes(packets({"1001.PKT"}), stored)}}, stored));
        put("G0000002.MO1",
            bag_bytes({{"B2000001.MO1", bag_bytes(packets({"2001.PKT", "2002.PKT"}), deflated)},
                       {"B2000002.MO1", bag_bytes(packets({"2003.PKT"}), stored)}},
                      deflated));
        std::string g31 =
            bag_bytes({{"B3110001.MO1", bag_bytes(packets({"3111.PKT"}), deflated)}}, deflated);
        std::string g3 = bag_bytes(
            {{"G3100001.MO1", g31}, {"B3100001.MO1", bag_bytes(packets({"3101.PKT"}), deflated)}},
            deflated);
        put("G0000003.MO1",
            bag_bytes({{"G3000001.MO1", g3},
                       {"B3000001.MO1", bag_bytes(packets({"3001.PKT"}), deflated)}},
                      deflated));

        for (const std::string& n : list_dir(mail)) {
            before[n] = read_file(mail + "/" + n);
            if (before[n].rfind("PK\3\4", 0) == 0) deep_before[n] = deep_files(mail + "/" + n);
        }
    }
};

TEST_F(WholeJob, ConvertsEveryBagAndLogsEveryStep) {
    // The G bag at the third level lies too deep to be opened: told, and
    // the status is 1.
    run_result r = d.run();
    EXPECT_EQ(r.status, 1) << r.err;

    // The bags hold what they held, through every level; every bag that
    // needed 2.0 or later now needs 1.0; the rest is untouched.
    EXPECT_EQ(list_dir(mail),
              (std::vector<std::string>{
                  "B0000001.MO1", "B0000002.MO1", "B0000003.MO1", "B0000004.MO1", "B0000005.TXT",
                  "B0000006.MO1", "B0000007.MO1", "G0000001.MO1", "G0000002.MO1", "G0000003.MO1"}));
    for (const auto& [name, deep] : deep_before)
        EXPECT_EQ(deep_files(mail + "/" + name), deep) << name;
    for (const char* n :
         {"B0000001.MO1", "B0000004.MO1", "G0000001.MO1", "G0000002.MO1", "G0000003.MO1"}) {
        EXPECT_EQ(one_x_problems(read_file(mail + "/" + n)), "") << n;
        collect_notes(read_file(mail + "/" + n));
    }
    for (const char* n :
         {"B0000002.MO1", "B0000003.MO1", "B0000005.TXT", "B0000006.MO1", "B0000007.MO1"})
        EXPECT_EQ(read_file(mail + "/" + n), before[n]) << n;
    files g2 = bag_files(mail + "/G0000002.MO1");
    EXPECT_EQ(one_x_problems(g2["B2000001.MO1"]), "");
    files g3 = bag_files(mail + "/G0000003.MO1");
    EXPECT_EQ(one_x_problems(g3["B3000001.MO1"]), "");
    EXPECT_EQ(one_x_problems(g3["G3000001.MO1"]), "");
    temp_dir t;
    write_file(t.path + "/G3000001.MO1", g3["G3000001.MO1"]);
    EXPECT_EQ(one_x_problems(bag_files(t.path + "/G3000001.MO1")["B3100001.MO1"]), "");

    // No work directory left, nothing new on either drive.
    EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
    EXPECT_EQ(list_dir(dr), (std::vector<std::string>{"GT", "MAILOUT"}));
    EXPECT_EQ(list_dir(dr + "/GT"), (std::vector<std::string>{"KELTA", "KELTAVOX.LOG"}));

    const std::string m = "D:\\MAILOUT\\", w2 = "\\KVOXWRK.$2$\\", w3 = "\\KVOXWRK.$3$\\";
    // clang-format off
    std::string expected =
        "\r\n<DATE>\r\n"
        "\r\nLooking for D:\\MAILOUT\\b0*.*\r\n" +
        checking_b(m + "B0000001.MO1") + version(m + "B0000001.MO1", "2.00") +
        unpacked(m + "B0000001.MO1", {"0001.PKT", "0002.PKT"}) +
        packed(m + "B0000001.MO1", {"0001.PKT", "0002.PKT"}) +
        checking_b(m + "B0000002.MO1") + version(m + "B0000002.MO1", "1.00") +
        checking_b(m + "B0000003.MO1") + version(m + "B0000003.MO1", "1.09") +
        checking_b(m + "B0000004.MO1") + version(m + "B0000004.MO1", "4.05") +
        unpacked(m + "B0000004.MO1", {"0005.PKT"}) + packed(m + "B0000004.MO1", {"0005.PKT"}) +
        checking_b(m + "B0000005.TXT") + checking_b(m + "B0000006.MO1") +
        checking_b(m + "B0000007.MO1") +
        "\r\nLooking for D:\\MAILOUT\\g0*.*\r\n"
        // A G bag of version 1.0 is still opened and made again.
        "\r\nChecking " + m + "G0000001.MO1\r\n" + version(m + "G0000001.MO1", "1.00") +
        unpacked(m + "G0000001.MO1", {"B1000001.MO1"}) +
        checking_b(w2 + "B1000001.MO1") + version(w2 + "B1000001.MO1", "1.00") +
        packed(m + "G0000001.MO1", {"B1000001.MO1"}) +
        // Its inner B bag needing 2.0 is converted before the G bag is made.
        "\r\nChecking " + m + "G0000002.MO1\r\n" + version(m + "G0000002.MO1", "2.00") +
        unpacked(m + "G0000002.MO1", {"B2000001.MO1", "B2000002.MO1"}) +
        checking_b(w2 + "B2000001.MO1") + version(w2 + "B2000001.MO1", "2.00") +
        unpacked(w2 + "B2000001.MO1", {"2001.PKT", "2002.PKT"}) +
        packed(w2 + "B2000001.MO1", {"2001.PKT", "2002.PKT"}) +
        checking_b(w2 + "B2000002.MO1") + version(w2 + "B2000002.MO1", "1.00") +
        packed(m + "G0000002.MO1", {"B2000001.MO1", "B2000002.MO1"}) +
        // Inner G bags first, shown without a "Checking" line; one at the
        // third level goes back as it is, told.
        "\r\nChecking " + m + "G0000003.MO1\r\n" + version(m + "G0000003.MO1", "2.00") +
        unpacked(m + "G0000003.MO1", {"B3000001.MO1", "G3000001.MO1"}) +
        version(w2 + "G3000001.MO1", "2.00") +
        unpacked(w2 + "G3000001.MO1", {"B3100001.MO1", "G3100001.MO1"}) +
        checking_b(w3 + "B3100001.MO1") + version(w3 + "B3100001.MO1", "2.00") +
        unpacked(w3 + "B3100001.MO1", {"3101.PKT"}) + packed(w3 + "B3100001.MO1", {"3101.PKT"}) +
        version(w3 + "G3100001.MO1", "2.00") + "\r\nERROR:" + w3 +
        "G3100001.MO1 lies too deep to be opened\r\n" +
        packed(w2 + "G3000001.MO1", {"B3100001.MO1", "G3100001.MO1"}) +
        checking_b(w2 + "B3000001.MO1") + version(w2 + "B3000001.MO1", "2.00") +
        unpacked(w2 + "B3000001.MO1", {"3001.PKT"}) + packed(w2 + "B3000001.MO1", {"3001.PKT"}) +
        packed(m + "G0000003.MO1", {"B3000001.MO1", "G3000001.MO1"});
    // clang-format on
    EXPECT_EQ(without_dates(read_file(dr + "/GT/KELTAVOX.LOG")), expected);

    // A second run finds nothing left to convert, but the bag too deep.
    EXPECT_EQ(d.run().status, 1);
    std::string second = read_file(dr + "/GT/KELTAVOX.LOG");
    EXPECT_EQ(second.find("KVUNZIP: Extracting from D:\\MAILOUT\\B"), std::string::npos);
    EXPECT_NE(second.find("\r\nERROR:" + w3 + "G3100001.MO1 lies too deep to be opened\r\n"),
              std::string::npos);
}

}  // namespace
