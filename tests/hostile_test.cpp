// Hostile input end to end through keltavox: bags whose entries would
// escape or cannot be written as DOS files, bags that are not files, work
// directories that are not directories, names that a shell would take
// apart, bags that differ in case only, and a disk that fills up.  What the
// tools refuse on their own is tested in tools_test.cpp; here it is what
// that refusal means for the mail, at every level of a G bag.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "testutil.h"

using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// A bag's entry renamed in place: the same bytes of the name in the local
// header and in the central directory, so that the name may be one zip
// would never write.
std::string renamed(std::string bag, const std::string& from, const std::string& to) {
    if (from.size() != to.size()) throw std::invalid_argument("names of different length");
    int count = 0;
    for (std::size_t at = 0; (at = bag.find(from, at)) != std::string::npos;
         at += to.size(), ++count)
        bag.replace(at, from.size(), to);
    if (count != 2) throw std::runtime_error("the name is not there twice: " + from);
    return bag;
}

std::string with_version(std::string bag, int ver) {
    patch_first_version(bag, ver);
    return bag;
}

std::string packet(int lines) {
    std::string t;
    for (int i = 0; i < lines; ++i) t += "Message " + std::to_string(i) + " to All\r\n";
    return t;
}

// The bytes of the bag Info-ZIP makes, with `options`, of the files
// `names` that `make` puts into a scratch directory.
std::string zip_of(const std::function<void(const std::string&)>& make,
                   const std::vector<std::string>& options, const std::vector<std::string>& names) {
    temp_dir t;
    std::vector<std::string> zip{"/usr/bin/zip", "-q", "-X"};
    zip.insert(zip.end(), options.begin(), options.end());
    make_bag_with(t.path + "/BAG.ZIP", zip, make, names, base_env());
    return read_file(t.path + "/BAG.ZIP");
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ----------------- bags the unpacker refuses, or the header check finds damaged

struct hostile {
    const char* name;
    // The bag's bytes; `tmp` is the test's own directory.
    std::function<std::string(const std::string& tmp)> bag;
    const char* why;  // the unpacker's reason, in its error line
    // Damaged bags are found so by the header check and never unpacked.
    bool damaged = false;
};

void PrintTo(const hostile& h, std::ostream* os) { *os << h.name; }

// A bag of one deflated packet, as a packer from elsewhere writes it:
// `change` makes its entry so, `layout` the end of the bag.
std::string foreign(const std::function<void(raw_entry&)>& change, const raw_layout& layout = {}) {
    const std::string text = packet(20);
    raw_entry e = stored_entry("A.PKT", text);
    e.method = 8;
    e.packed = deflate_literals(text);
    change(e);
    return raw_bag({e}, layout);
}

const hostile hostile_bags[] = {
    {"ParentPath",
     [](const std::string&) {
         return renamed(bag_bytes({{"XYZXYZESC.TXT", "out"}}, {"-0"}), "XYZXYZESC.TXT",
                        "../../ESC.TXT");
     },
     "entry ../../ESC.TXT is not a DOS file name"},
    {"AbsolutePath",
     [](const std::string& tmp) {
         const std::string target = tmp + "/ESC.TXT";
         const std::string stand_in(target.size(), 'A');
         return renamed(bag_bytes({{stand_in, "out"}}, {"-0"}), stand_in, target);
     },
     "ESC.TXT is not a DOS file name"},
    {"LongName",
     [](const std::string&) {
         return bag_bytes({{"LONGFILENAME.TXT", "l"}}, {"-9"});
     },
     "entry LONGFILENAME.TXT is not a DOS file name"},
    {"SameNameTwice",
     [](const std::string&) {
         return renamed(bag_bytes({{"A.TXT", "first"}, {"B.TXT", "second"}}, {"-0"}), "B.TXT",
                        "A.TXT");
     },
     "entries A.TXT and A.TXT have the same name"},
    {"SymbolicLink",
     [](const std::string&) {
         return zip_of(
             [](const std::string& s) { fs::create_symlink("../MAILOUT", s + "/LINK.TXT"); },
             {"-y"}, {"LINK.TXT"});
     },
     "entry LINK.TXT is a symbolic link"},
    {"DirectoryEntry",
     [](const std::string&) {
         return zip_of([](const std::string& s) { fs::create_directory(s + "/SUB"); }, {}, {"SUB"});
     },
     "entry SUB/ is a directory"},
    {"Encrypted",
     [](const std::string&) {
         return bag_bytes({{"A.PKT", packet(20)}}, {"-P", "pw"});
     },
     "entry A.PKT is encrypted"},
    // 16 MiB of zeros that declare 1000 bytes: no more than one byte past
    // the declared size is ever decoded.
    {"SizeThatLies",
     [](const std::string&) {
         std::string bag = zip_of(
             [](const std::string& s) { write_file(s + "/Z.PKT", std::string(16 << 20, '\0')); },
             {"-9"}, {"Z.PKT"});
         const std::size_t central = bag.rfind("PK\1\2");
         for (std::size_t at : {std::size_t{22}, central + 24}) set_le(bag, at, 1000, 4);
         return bag;
     },
     "\\Z.PKT: more data than the 1000 bytes the bag declares"},
    {"Truncated",
     [](const std::string&) {
         std::string bag = bag_bytes({{"A.PKT", packet(400)}}, {"-9"});
         return bag.substr(0, bag.size() / 2);
     },
     "", true},
    {"CorruptData",
     [](const std::string&) {
         std::string text;
         for (int i = 0; i < 4000; ++i) text += std::to_string(i * 7919 % 10007) + " ";
         std::string bag = bag_bytes({{"A.PKT", text}}, {"-9"});
         bag[bag.size() / 2] ^= 0x55;
         return bag;
     },
     "\\A.PKT: "},
    // A DOS receiver unpacking these writes to the device.
    {"DosDevice",
     [](const std::string&) {
         return bag_bytes({{"A.PKT", "a"}, {"prn.pkt", "p"}}, {"-9"});
     },
     "entry prn.pkt is a DOS device name"},
    {"DosSerialPort",
     [](const std::string&) {
         return bag_bytes({{"COM4", "c"}}, {"-0"});
     },
     "entry COM4 is a DOS device name"},
    // Methods neither kvunzip nor unzip decodes: the entry and its method are
    // named.  (The data means nothing in those methods.)
    {"Reduced",
     [](const std::string&) {
         raw_entry e = stored_entry("A.PKT", packet(5));
         e.method = 3;
         return raw_bag({stored_entry("B.PKT", packet(3)), e});
     },
     "entry A.PKT is packed with method 3 (reduced), which neither kvunzip nor unzip decodes"},
    {"Lzma",
     [](const std::string&) {
         raw_entry e = stored_entry("A.PKT", packet(5));
         e.method = 14;
         return raw_bag({e});
     },
     "entry A.PKT is packed with method 14 (LZMA)"},
    {"Ppmd",
     [](const std::string&) {
         raw_entry e = stored_entry("A.PKT", packet(5));
         e.method = 98;
         return raw_bag({e, imploded_entry("B.PKT", packet(4))});
     },
     "entry A.PKT is packed with method 98 (PPMd)"},
    {"HeaderOnly", [](const std::string&) { return std::string("PK\3\4\x14\0junk", 10); }, "",
     true},
    // Headers that do not hang together, as unzip and 7-Zip find them.
    {"LocalMethodDiffers",
     [](const std::string&) { return foreign([](raw_entry& e) { e.local_method = 0; }); }, "",
     true},
    {"GapBeforeTheEndRecord",
     [](const std::string&) {
         raw_layout l;
         l.gap = "garbage";
         return foreign([](raw_entry&) {}, l);
     },
     "", true},
    {"Zip64EndRecordCountsDiffer",
     [](const std::string&) {
         raw_layout l;
         l.zip64 = true;
         std::string b = foreign([](raw_entry&) {}, l);
         b[b.rfind("PK\6\6") + 32] = 2;  // entries in all
         return b;
     },
     "", true},
    {"LocalZip64FieldTwice",
     [](const std::string&) {
         return foreign([](raw_entry& e) {
             e.declared = 0xFFFFFFFF;
             e.extra = zip64_field({packet(20).size()});
             e.local_extra = e.extra + zip64_field({7});
         });
     },
     "", true},
    {"WinZipAes",
     [](const std::string&) {
         return foreign([](raw_entry& e) {
             e.method = 99;
             e.flags = 1;
             e.extra = e.local_extra = extra_block(0x9901, std::string("\2\0AE\3\x08\0", 7));
         });
     },
     "entry A.PKT is encrypted"},
};

// Where the hostile bag stands: a B bag or a G bag in MAILOUT, or a B bag
// inside a G bag, which is made again around it.
enum class placed { b_bag, g_bag, inside_g };

class HostileBag : public ::testing::TestWithParam<std::tuple<hostile, placed>> {
protected:
    mail_drive d;
};

TEST_P(HostileBag, IsRefusedWithItsReasonAndNothingIsWrittenOutsideTheWorkDirectory) {
    const auto& [h, where] = GetParam();
    const std::string bag = with_version(h.bag(d.tmp.path), 20);
    const files others = {{"README.TXT", "read me\r\n"}};
    std::string path, dos;
    switch (where) {
    case placed::b_bag:
        path = d.mailout + "/B0001.ZIP", dos = "C:\\MAILOUT\\B0001.ZIP";
        write_file(path, bag);
        break;
    case placed::g_bag:
        path = d.mailout + "/G0001.ZIP", dos = "C:\\MAILOUT\\G0001.ZIP";
        write_file(path, bag);
        break;
    case placed::inside_g:
        path = d.mailout + "/G0001.ZIP", dos = "\\KVOXWRK.$2$\\B1001.ZIP";
        write_file(
            path, bag_bytes({{"B1001.ZIP", bag}, {"README.TXT", others.at("README.TXT")}}, {"-9"}));
        break;
    }
    std::set<std::string> changing = {"C/GT/KELTAVOX.LOG"};
    if (where == placed::inside_g) changing.insert("C/MAILOUT/G0001.ZIP");
    const auto before = snapshot(d.tmp.path, changing);

    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    const std::string log = d.log();
    if (h.damaged) {
        EXPECT_TRUE(contains(log, "\r\nERROR:" + dos + " is damaged\r\n")) << log;
        EXPECT_FALSE(contains(log, "Unable to unpack")) << log;
    } else {
        EXPECT_TRUE(contains(log, "\r\nERROR:Unable to unpack " + dos + "\r\n")) << log;
        // The unpacker's own line says why.
        const std::size_t reason = log.find("\r\nKVUNZIP: ERROR: ");
        ASSERT_NE(reason, std::string::npos) << log;
        EXPECT_TRUE(contains(log.substr(reason, log.find("\r\n", reason + 2) - reason), h.why))
            << log;
    }
    if (where == placed::inside_g) {
        // The G bag is made again around the refused bag, which goes back
        // as it was.
        EXPECT_EQ(version_byte(path), 10);
        files inside = bag_files(path);
        EXPECT_TRUE(inside["B1001.ZIP"] == bag);
        EXPECT_EQ(inside["README.TXT"], others.at("README.TXT"));
        EXPECT_EQ(inside.size(), 2u);
    } else {
        EXPECT_TRUE(read_file(path) == bag);
    }
    EXPECT_EQ(snapshot(d.tmp.path, changing), before);
}

INSTANTIATE_TEST_SUITE_P(Bags, HostileBag,
                         ::testing::Combine(::testing::ValuesIn(hostile_bags),
                                            ::testing::Values(placed::b_bag, placed::g_bag,
                                                              placed::inside_g)),
                         [](const auto& info) {
                             const placed p = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) +
                                    (p == placed::b_bag   ? "AsBBag"
                                     : p == placed::g_bag ? "AsGBag"
                                                          : "InsideAGBag");
                         });

// ------------------------------------------------------ bags that are not files

// A name a bag pattern matches that is a FIFO, a link (to a device, to a
// bag elsewhere, to a directory) or a device is never opened, followed or
// written through, the run does not stall on it, and it is told: it is no
// bag that goes out converted.  A directory is not listed, as DOS lists
// none as a file.
TEST(NotAFile, DirectoriesDevicesAndLinksNamedLikeBagsAreLeftAlone) {
    mail_drive d;
    const std::string elsewhere = d.tmp.path + "/elsewhere";
    make_dirs(elsewhere);
    make_bag(elsewhere + "/REAL.ZIP", {{"0001.PKT", packet(50)}}, {"-9"});
    write_file(elsewhere + "/G.ZIP",
               bag_bytes({{"B1.ZIP", read_file(elsewhere + "/REAL.ZIP")}}, {"-9"}));
    make_dirs(d.mailout + "/B0001.ZIP");
    write_file(d.mailout + "/B0001.ZIP/B0001.PKT", "inside a directory named like a bag");
    ASSERT_EQ(::mkfifo((d.mailout + "/B0002.ZIP").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", (d.mailout + "/B0003.ZIP").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere + "/REAL.ZIP").c_str(), (d.mailout + "/B0004.ZIP").c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (d.mailout + "/B0005.ZIP").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere + "/G.ZIP").c_str(), (d.mailout + "/G0001.ZIP").c_str()), 0);
    ASSERT_EQ(::mkfifo((d.mailout + "/G0002.ZIP").c_str(), 0644), 0);
    std::vector<std::string> told = {"B0002.ZIP", "B0003.ZIP", "B0004.ZIP", "B0005.ZIP"};
    if (::geteuid() == 0) {  // only root makes device nodes
        ASSERT_EQ(::mknod((d.mailout + "/B0006.ZIP").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
        told.push_back("B0006.ZIP");
    }
    told.insert(told.end(), {"G0001.ZIP", "G0002.ZIP"});
    const auto before = snapshot(d.tmp.path, {"C/GT/KELTAVOX.LOG"});

    run_result r = run({bin("keltavox")}, d.env, d.c, false, 30);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(snapshot(d.tmp.path, {"C/GT/KELTAVOX.LOG"}), before);
    EXPECT_FALSE(contains(d.log(), "Checking")) << d.log();
    std::string errors;
    for (const std::string& name : told)
        errors += "\r\nERROR:C:\\MAILOUT\\" + name + " is not a regular file\r\n";
    std::string log = d.log();
    std::string found;
    for (std::size_t at = 0; (at = log.find("\r\nERROR:", at)) != std::string::npos;) {
        const std::size_t end = log.find("\r\n", at + 2) + 2;
        found += log.substr(at, end - at);
        at = end;
    }
    EXPECT_EQ(found, errors);
}

// ------------------------------------------- work directories that are not ones

struct not_dir {
    const char* name;
    // Puts something that is not a directory at the work directory's host
    // path; `outside` is an empty directory of the test's.
    std::function<void(const std::string& at, const std::string& outside,
                       const std::string& mailout)>
        put;
};

void PrintTo(const not_dir& n, std::ostream* os) { *os << n.name; }

const not_dir not_dirs[] = {
    {"LinkToADirectory",
     [](const std::string& at, const std::string& outside, const std::string&) {
         write_file(outside + "/OTHERS.PKT", "somebody else's");
         fs::create_directory_symlink(outside, at);
     }},
    {"LinkToMailout",
     [](const std::string& at, const std::string&, const std::string& mailout) {
         fs::create_directory_symlink(mailout, at);
     }},
    {"DanglingLink", [](const std::string& at, const std::string& outside,
                        const std::string&) { fs::create_symlink(outside + "/missing", at); }},
    {"File", [](const std::string& at, const std::string&,
                const std::string&) { write_file(at, "a file"); }},
    {"Fifo", [](const std::string& at, const std::string&,
                const std::string&) { ::mkfifo(at.c_str(), 0644); }},
};

class WorkPlace : public ::testing::TestWithParam<std::tuple<not_dir, const char*, bool>> {
protected:
    mail_drive d;
    files b = {{"0001.PKT", packet(100)}};
};

// A B bag, and a G bag holding a B bag and a G bag with a B bag: each
// conversion that needs the work directory standing in the way is refused
// with a message, the rest go through, and what stands there is neither
// followed nor removed.  Claimed (marked by an earlier run), it is still
// not cleared through.
TEST_P(WorkPlace, ThatIsNotADirectoryIsNeverUsedOrFollowed) {
    const auto& [kind, level, claimed] = GetParam();
    const std::string work = std::string("KVOXWRK.") + level;
    const std::string outside = d.tmp.path + "/outside";
    make_dirs(outside);
    const std::string inner_b = with_version(bag_bytes(b, {"-9"}), 20);
    const std::string g2 = with_version(bag_bytes({{"B2001.ZIP", inner_b}}, {"-9"}), 20);
    write_file(d.mailout + "/B0001.ZIP", inner_b);
    write_file(d.mailout + "/G0001.ZIP",
               with_version(bag_bytes({{"B1001.ZIP", inner_b}, {"G2001.ZIP", g2}}, {"-9"}), 20));
    kind.put(d.c + "/" + work, outside, d.mailout);
    if (claimed) write_file(d.c + "/.kvwork." + work, "");
    const auto outside_before = snapshot(outside);
    struct stat place_before {};
    ::lstat((d.c + "/" + work).c_str(), &place_before);

    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    const std::string log = d.log();
    const std::string refused = "\r\nERROR:\\" + work + " is not a directory\r\n";
    EXPECT_TRUE(contains(log, refused)) << log;
    EXPECT_EQ(contains(log, "\r\nERROR:Unable to remove \\" + work + "\r\n"), claimed) << log;

    // Which bags went through depends on the level that was in the way.
    const bool b_ok = std::string(level) != "$$$", g_ok = std::string(level) != "$2$",
               g2_ok = std::string(level) != "$3$";
    EXPECT_EQ(version_byte(d.mailout + "/B0001.ZIP"), b_ok ? 10 : 20);
    EXPECT_EQ(version_byte(d.mailout + "/G0001.ZIP"), g_ok ? 10 : 20);
    files g = bag_files(d.mailout + "/G0001.ZIP");
    EXPECT_EQ(bag_files(d.mailout + "/B0001.ZIP"), b);
    ASSERT_EQ(g.size(), 2u);
    temp_dir t;
    write_file(t.path + "/G2001.ZIP", g["G2001.ZIP"]);
    write_file(t.path + "/B1001.ZIP", g["B1001.ZIP"]);
    EXPECT_EQ(bag_files(t.path + "/B1001.ZIP"), b);
    EXPECT_EQ(version_byte(t.path + "/B1001.ZIP"), g_ok && b_ok ? 10 : 20);
    EXPECT_EQ(version_byte(t.path + "/G2001.ZIP"), g_ok && g2_ok ? 10 : 20);
    files in_g2 = bag_files(t.path + "/G2001.ZIP");
    ASSERT_EQ(in_g2.size(), 1u);
    write_file(t.path + "/B2001.ZIP", in_g2["B2001.ZIP"]);
    EXPECT_EQ(bag_files(t.path + "/B2001.ZIP"), b);
    EXPECT_EQ(version_byte(t.path + "/B2001.ZIP"), g_ok && g2_ok && b_ok ? 10 : 20);

    EXPECT_EQ(list_dir(d.mailout), (std::vector<std::string>{"B0001.ZIP", "G0001.ZIP"}));
    EXPECT_EQ(snapshot(outside), outside_before);
    struct stat place_after {};
    ASSERT_EQ(::lstat((d.c + "/" + work).c_str(), &place_after), 0);
    EXPECT_EQ(place_after.st_mode, place_before.st_mode);
    EXPECT_EQ(place_after.st_ino, place_before.st_ino);
}

INSTANTIATE_TEST_SUITE_P(Places, WorkPlace,
                         ::testing::Combine(::testing::ValuesIn(not_dirs),
                                            ::testing::Values("$$$", "$2$", "$3$"),
                                            ::testing::Bool()),
                         [](const auto& info) {
                             const std::string level = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name) + "At" +
                                    (level == "$$$"   ? "B"
                                     : level == "$2$" ? "G"
                                                      : "G2") +
                                    (std::get<2>(info.param) ? "Claimed" : "");
                         });

// ------------------------------------ private places swapped for a link meanwhile

// A program of the drive's owner renames a private place away while a
// conversion works in it and puts a link in its place: to MAILOUT, or to a
// directory outside the drive holding files of the bag's names.  Whatever
// the instant, the tools and the run keep to the directory they made,
// through its descriptor: nothing the link leads to is written or deleted,
// the swap is told, the bag's mail stays whole, and once the link is gone
// the next run converts it with status 0.
struct swap_case {
    const char* name;
    const char* place;  // host path below C:
    const char* dos;    // its DOS text in the messages
    enum { before_unpack, before_pack, after_pack } when;
};

void PrintTo(const swap_case& c, std::ostream* os) { *os << c.name; }

class SwappedPlace : public ::testing::TestWithParam<std::tuple<swap_case, bool>> {};

TEST_P(SwappedPlace, LeadsNowhereButToTheRunsOwnDirectory) {
    const auto& [c, to_mailout] = GetParam();
    mail_drive d;
    const std::string outside = d.tmp.path + "/outside";
    make_dirs(outside);
    const files b = {{"0001.PKT", packet(100)}, {"0002.PKT", packet(7)}};
    const std::string bag = with_version(bag_bytes(b, {"-9"}), 20);
    write_file(d.mailout + "/B0001.ZIP", bag);
    write_file(d.mailout + "/B0002.ZIP", bag_bytes({{"0003.PKT", "stored"}}, {"-0"}));
    for (const char* name : {"0001.PKT", "0002.PKT", "B0001.ZIP", "OTHER.DAT"})
        write_file(outside + "/" + name, std::string("theirs: ") + name);
    const std::string target = to_mailout ? d.mailout : outside;
    const std::string place = std::string("\"$KVOX_DRIVE_C\"/'") + c.place + "'";
    const std::string swap =
        "mv " + place + " \"$KVOX_DRIVE_C/STOLEN\" && ln -s '" + target + "' " + place + "\n";
    d.tool("SWAPUNZ", (c.when == swap_case::before_unpack ? swap : "") + "exec kvunzip \"$@\"");
    d.tool("SWAPZIP", c.when == swap_case::before_pack ? swap + "exec kvzip \"$@\""
                      : c.when == swap_case::after_pack
                          ? "kvzip \"$@\"; rc=$?\n" + swap + "exit $rc"
                          : "exec kvzip \"$@\"");
    d.ini("[KELTAVOX]\r\nZIP=SWAPZIP\r\nUNZIP=SWAPUNZ\r\n");
    const auto outside_before = snapshot(outside);
    const auto mail_before = snapshot(d.mailout, {"B0001.ZIP"});

    run_result r = d.run();
    EXPECT_EQ(r.status, 1) << d.log();
    EXPECT_TRUE(contains(d.log(), std::string("\r\nERROR:") + c.dos +
                                      " was moved or replaced while it was in use\r\n"))
        << d.log();
    EXPECT_EQ(snapshot(outside), outside_before);
    EXPECT_EQ(bag_files(d.mailout + "/B0001.ZIP"), b);
    // The run's own directory, wherever it was put, holds nothing of it.
    EXPECT_EQ(list_dir(d.c + "/STOLEN"), std::vector<std::string>{});

    // The owner takes the link and the directory away again.
    EXPECT_TRUE(fs::is_symlink(d.c + "/" + c.place));
    ::unlink((d.c + "/" + c.place).c_str());
    EXPECT_EQ(snapshot(d.mailout, {"B0001.ZIP"}), mail_before);
    ::rmdir((d.c + "/STOLEN").c_str());
    d.ini("[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n");
    r = d.run();
    EXPECT_EQ(r.status, 0) << d.log();
    EXPECT_EQ(version_byte(d.mailout + "/B0001.ZIP"), 10);
    EXPECT_EQ(bag_files(d.mailout + "/B0001.ZIP"), b);
    EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
    EXPECT_EQ(list_dir(d.mailout), (std::vector<std::string>{"B0001.ZIP", "B0002.ZIP"}));
    EXPECT_EQ(snapshot(outside), outside_before);
}

INSTANTIATE_TEST_SUITE_P(
    Places, SwappedPlace,
    ::testing::Combine(
        ::testing::Values(
            swap_case{"WorkDirBeforeUnpack", "KVOXWRK.$$$", "\\KVOXWRK.$$$",
                      swap_case::before_unpack},
            swap_case{"WorkDirBeforePack", "KVOXWRK.$$$", "\\KVOXWRK.$$$", swap_case::before_pack},
            swap_case{"WorkDirAfterPack", "KVOXWRK.$$$", "\\KVOXWRK.$$$", swap_case::after_pack},
            swap_case{"NewPlaceBeforePack", "MAILOUT/KVOXNEW.$$$", "C:\\MAILOUT\\KVOXNEW.$$$",
                      swap_case::before_pack},
            swap_case{"NewPlaceAfterPack", "MAILOUT/KVOXNEW.$$$", "C:\\MAILOUT\\KVOXNEW.$$$",
                      swap_case::after_pack}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "ToMailout" : "ToOutside");
    });

// ------------------------------------------------ names a shell would take apart

// Host directories of the drives, of GTPATH and of the tools holding blanks,
// quotes, "$", ";", "`" and command substitutions, and bags named with every
// shell-sensitive character DOS allows: the tools get each argument as it
// was formed, and nothing is ever run by a shell from one.
TEST(ShellSensitiveNames, ReachTheToolsUntouchedAndRunNothing) {
    mail_drive d;
    const std::string weird = "a b'$;`touch PWNED`$(touch PWNED)\"c";
    const std::string c = d.tmp.path + "/C " + weird, dr = d.tmp.path + "/D " + weird;
    const std::string gt = "G'$`T", tools = d.tmp.path + "/T " + weird;
    make_dirs(c);
    make_dirs(dr + "/" + gt + "/KELTA");
    make_dirs(dr + "/MAILOUT");
    make_dirs(tools);
    write_file(dr + "/" + gt + "/KELTA/KELTA.INI", "[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n");
    // Our tools, behind a stand-in that writes down what it was given.
    for (const char* t : {"KVZIP", "KVUNZIP"}) {
        const std::string real = bin(t == std::string("KVZIP") ? "kvzip" : "kvunzip");
        write_script(tools + "/" + t,
                     "printf '%s\\n' \"$0\" \"$@\" >> \"$ARGS_FILE\"\nexec '" + real + "' \"$@\"");
    }
    const std::string args_file = d.tmp.path + "/args";
    d.env["ARGS_FILE"] = args_file;
    d.env["PATH"] = tools + ":" + d.env["PATH"];
    d.env["KVOX_DRIVE_C"] = c;
    d.env["KVOX_DRIVE_D"] = dr;
    d.env["GTPATH"] = "D:\\" + gt;

    const files b = {{"$`'&().{}~", packet(40)}, {"-X", packet(3)}};
    const std::string b_name = "B0$`'&().{}~", g_name = "G0!#%@^_.`'$", inner = "b$`'(~).-";
    write_file(dr + "/MAILOUT/" + b_name, bag_bytes(b, {"-9"}));
    write_file(dr + "/MAILOUT/" + g_name, bag_bytes({{inner, bag_bytes(b, {"-9"})}}, {"-9"}));

    run_result r = run({bin("keltavox")}, d.env, c);
    const std::string log = read_file(dr + "/" + gt + "/KELTAVOX.LOG");
    EXPECT_EQ(r.status, 0) << log;
    EXPECT_EQ(one_x_problems(read_file(dr + "/MAILOUT/" + b_name)), "");
    EXPECT_EQ(bag_files(dr + "/MAILOUT/" + b_name), b);
    EXPECT_EQ(one_x_problems(read_file(dr + "/MAILOUT/" + g_name)), "");
    const files g = bag_files(dr + "/MAILOUT/" + g_name);
    const std::string inner_packed = upper_names({{inner, ""}}).begin()->first;
    ASSERT_EQ(g.count(inner_packed), 1u);
    EXPECT_EQ(one_x_problems(g.at(inner_packed)), "");

    const std::string m = "D:\\MAILOUT\\";
    const std::string aside = "KVOXNEW.$$$\\";  // the packer's target beside each bag
    const std::string expected =
        tools + "/KVUNZIP\n/o\n" + m + b_name + "\n\\KVOXWRK.$$$\n" + tools + "/KVZIP\n/m\n" + m +
        aside + b_name + "\n\\KVOXWRK.$$$\\*.*\n" + tools + "/KVUNZIP\n/o\n" + m + g_name +
        "\n\\KVOXWRK.$2$\n" + tools + "/KVUNZIP\n/o\n\\KVOXWRK.$2$\\" + inner +
        "\n\\KVOXWRK.$$$\n" + tools + "/KVZIP\n/m\n\\KVOXWRK.$2$\\" + aside + inner +
        "\n\\KVOXWRK.$$$\\*.*\n" + tools + "/KVZIP\n/m\n" + m + aside + g_name +
        "\n\\KVOXWRK.$2$\\*.*\n";
    EXPECT_EQ(read_file(args_file), expected);
    for (const auto& e : fs::recursive_directory_iterator(d.tmp.path))
        EXPECT_NE(e.path().filename(), "PWNED") << e.path();
    EXPECT_EQ(list_dir(c), std::vector<std::string>{});
}

// -------------------------------------------------- names equal but for case

// Two files in MAILOUT whose names differ in case only: no bag can be made
// again under either name (the packer will not write beside the other), so
// neither is converted, both are reported, and neither is ever taken for
// the other.
struct twins {
    const char* name;
    const char* first;
    const char* second;
    bool second_is_bag;
};

void PrintTo(const twins& t, std::ostream* os) { *os << t.name; }

class CaseTwins : public ::testing::TestWithParam<twins> {};

TEST_P(CaseTwins, AreBothKeptAndReported) {
    const twins& t = GetParam();
    mail_drive d;
    const bool g = t.first[0] == 'G';
    const files b1 = {{"0001.PKT", packet(60)}}, b2 = {{"0002.PKT", packet(70)}};
    const std::string one =
        g ? bag_bytes({{"B1001.ZIP", bag_bytes(b1, {"-9"})}}, {"-9"}) : bag_bytes(b1, {"-9"});
    const std::string two = !t.second_is_bag ? "a text file\r\n"
                            : g ? bag_bytes({{"B2001.ZIP", bag_bytes(b2, {"-9"})}}, {"-9"})
                                : bag_bytes(b2, {"-9"});
    write_file(d.mailout + "/" + t.first, one);
    write_file(d.mailout + "/" + t.second, two);

    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(list_dir(d.mailout), (std::vector<std::string>{t.first, t.second}));
    EXPECT_TRUE(read_file(d.mailout + "/" + t.first) == one);
    EXPECT_TRUE(read_file(d.mailout + "/" + t.second) == two);
    EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
    const std::string log = d.log();
    const std::string twin = " has a twin differing only in case\r\n";
    EXPECT_TRUE(contains(log, std::string("\r\nERROR:C:\\MAILOUT\\") + t.first + twin)) << log;
    EXPECT_EQ(contains(log, std::string("\r\nERROR:C:\\MAILOUT\\") + t.second + twin),
              t.second_is_bag)
        << log;
    EXPECT_FALSE(contains(log, "Unable to unpack")) << log;
}

INSTANTIATE_TEST_SUITE_P(Names, CaseTwins,
                         ::testing::Values(twins{"TwoBBags", "B0001.ZIP", "b0001.zip", true},
                                           twins{"BBagAndAText", "B0001.ZIP", "b0001.Zip", false},
                                           twins{"TwoGBags", "G0001.ZIP", "g0001.ZIP", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------- names without an extension

// A DOS name need not have an extension, and the bag made again must carry
// exactly its name: Info-ZIP's zip adds ".zip" to an archive name that has
// none, which must not leave a second bag beside the first, nor a stray
// file in a G bag.
TEST(NoExtension, ABagIsMadeAgainUnderItsOwnNameAtEveryLevel) {
    mail_drive d;
    const files b = {{"0001.PKT", packet(80)}};
    write_file(d.mailout + "/B0001", bag_bytes(b, {"-9"}));
    write_file(d.mailout + "/G0001", bag_bytes({{"B1001", bag_bytes(b, {"-9"})}}, {"-9"}));
    run_result r = d.run();
    EXPECT_EQ(r.status, 0) << d.log();
    EXPECT_EQ(list_dir(d.mailout), (std::vector<std::string>{"B0001", "G0001"}));
    EXPECT_EQ(version_byte(d.mailout + "/B0001"), 10);
    EXPECT_EQ(bag_files(d.mailout + "/B0001"), b);
    const files g = bag_files(d.mailout + "/G0001");
    EXPECT_EQ(g.size(), 1u);
    ASSERT_EQ(g.count("B1001"), 1u);
    EXPECT_EQ(static_cast<unsigned char>(g.at("B1001")[4]), 10);
    EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
}

// ------------------------------------------------------------ a full disk

// A packet no method packs much smaller than `noise` bytes, with `text`
// bytes of mail text after them, so that zip -9 deflates it (version 2.0).
std::string hard_to_pack(std::size_t noise, std::size_t text) {
    std::string s = kvtest::noise(noise, 12345);
    for (int i = 0; s.size() < noise + text; ++i)
        s += "Message " + std::to_string(i) + " to All\r\n";
    return s;
}

// Drive C: on a small file system of its own, so that what the conversions
// write fills it.  Needs root to mount; skipped otherwise.
class FullDisk : public ::testing::Test {
protected:
    mail_drive d;
    std::string small = d.tmp.path + "/small";
    bool mounted = false;

    void SetUp() override {
        make_dirs(small);
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8m") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs (" << std::strerror(errno)
                         << "): needs root";
        mounted = true;
        d.env["KVOX_DRIVE_C"] = small;
        make_dirs(small + "/MAILOUT");
    }
    void TearDown() override {
        if (mounted) ::umount2(small.c_str(), MNT_DETACH);
    }
    // GT and the log on drive D:, so that the log has room whatever happens.
    void log_elsewhere() {
        const std::string dr = d.tmp.path + "/D";
        make_dirs(dr + "/GT/KELTA");
        write_file(dr + "/GT/KELTA/KELTA.INI", "[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n");
        d.env["KVOX_DRIVE_D"] = dr;
        d.env["GTPATH"] = "D:\\GT";
    }
    std::string log() const { return read_file(d.tmp.path + "/D/GT/KELTAVOX.LOG"); }
    run_result run_here() const { return run({bin("keltavox")}, d.env, small); }
};

// 5 MiB of packets fit once, not twice: the bag unpacks, and the new bag
// runs out of room while the files and the original still take theirs.
TEST_F(FullDisk, ABagWhoseNewCopyDoesNotFitStaysAsItWas) {
    make_dirs(small + "/GT/KELTA");
    write_file(small + "/GT/KELTA/KELTA.INI", "[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n");
    // The bag, its files and a new copy need 9.4 MB of the 8, however the
    // new copy is packed.
    const files b = {{"0001.PKT", hard_to_pack(3u << 20, 300000)}};
    write_file(small + "/MAILOUT/B0001.ZIP", bag_bytes(b, {"-9"}));
    const std::string original = read_file(small + "/MAILOUT/B0001.ZIP");

    run_result r = run_here();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(small + "/MAILOUT/B0001.ZIP") == original);
    const std::string l = read_file(small + "/GT/KELTAVOX.LOG");
    EXPECT_TRUE(contains(l, "\r\nERROR:Unable to repack C:\\MAILOUT\\B0001.ZIP\r\n")) << l;
    EXPECT_TRUE(contains(l, "No space left on device")) << "the disk did not fill: " << l;
    EXPECT_TRUE(contains(r.err, "\nERROR:Unable to repack C:\\MAILOUT\\B0001.ZIP\n"));
    EXPECT_EQ(list_dir(small + "/MAILOUT"), std::vector<std::string>{"B0001.ZIP"});
    EXPECT_EQ(list_dir(small), (std::vector<std::string>{"GT", "MAILOUT"}));

    // With room again, the next run converts it.
    ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", MS_REMOUNT, "size=32m"), 0)
        << std::strerror(errno);
    EXPECT_EQ(run_here().status, 0) << read_file(small + "/GT/KELTAVOX.LOG");
    EXPECT_EQ(version_byte(small + "/MAILOUT/B0001.ZIP"), 10);
    EXPECT_EQ(bag_files(small + "/MAILOUT/B0001.ZIP"), b);
}

// Inside a G bag the inner bag is made again in the work directory itself:
// that one fails for want of room, and the G bag is made again around it
// unchanged.
TEST_F(FullDisk, AnInnerBagThatDoesNotFitGoesBackIntoItsGBagUnchanged) {
    log_elsewhere();
    const std::string dr = d.tmp.path + "/D";
    make_dirs(dr + "/MAILOUT");
    d.env["GTPATH"] = "D:\\GT";
    const std::string inner = bag_bytes({{"0001.PKT", hard_to_pack(2u << 20, 200000)}}, {"-9"});
    write_file(dr + "/MAILOUT/G0001.ZIP", bag_bytes({{"B1001.ZIP", inner}}, {"-9"}));
    // What is left on C: holds the inner bag and its packet (4.4 MB), but
    // not a new copy as well (2.1 MB more, however it is packed).
    const std::string filler = small + "/FILLER";
    write_file(filler, std::string(2700u << 10, 'f'));

    run_result r = run_here();
    EXPECT_EQ(r.status, 1);
    const std::string l = log();
    EXPECT_TRUE(contains(l, "\r\nERROR:Unable to repack \\KVOXWRK.$2$\\B1001.ZIP\r\n")) << l;
    EXPECT_TRUE(contains(l, "No space left on device")) << "the disk did not fill: " << l;
    EXPECT_EQ(version_byte(dr + "/MAILOUT/G0001.ZIP"), 10);
    const files g = bag_files(dr + "/MAILOUT/G0001.ZIP");
    EXPECT_EQ(g.size(), 1u);
    EXPECT_TRUE(g.at("B1001.ZIP") == inner);
    EXPECT_EQ(list_dir(small), (std::vector<std::string>{"FILLER", "MAILOUT"}));
}

// A log on a disk that is full: its first write fails, which is told on the
// console, and the run goes on and ends with status 1.
TEST_F(FullDisk, ALogThatCannotBeWrittenIsTold) {
    make_dirs(small + "/GT/KELTA");
    write_file(small + "/GT/KELTA/KELTA.INI", "[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n");
    const int fd = ::open((small + "/FILLER").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 16, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);

    run_result r = run_here();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "\nERROR:Unable to write to the log file C:\\GT\\KELTAVOX.LOG\n"))
        << r.err;
    EXPECT_EQ(read_file(small + "/GT/KELTAVOX.LOG"), "");
}

// A bag declaring more than the work directory's disk holds is refused
// before anything is written.
TEST_F(FullDisk, ABagLargerThanTheFreeSpaceIsNotUnpacked) {
    log_elsewhere();
    const files b = {{"0001.PKT", std::string(12u << 20, 'z')}};
    const std::string dr = d.tmp.path + "/D";
    make_dirs(dr + "/MAILOUT");
    write_file(dr + "/MAILOUT/B0001.ZIP", bag_bytes(b, {"-9"}));
    const std::string original = read_file(dr + "/MAILOUT/B0001.ZIP");
    run_result r = run_here();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(dr + "/MAILOUT/B0001.ZIP") == original);
    const std::string l = log();
    EXPECT_TRUE(contains(l, "KVUNZIP: ERROR: D:\\MAILOUT\\B0001.ZIP: needs ")) << l;
    EXPECT_TRUE(contains(l, "\r\nERROR:Unable to unpack D:\\MAILOUT\\B0001.ZIP\r\n")) << l;
    EXPECT_EQ(list_dir(small), std::vector<std::string>{"MAILOUT"});
}

// Without a small disk: Info-ZIP's unzip failing the way a full disk makes
// it fail (status 50 after part of a file), under our real unpacker.  (Our
// packer's own writes failing are tested with a file size limit, in the
// tools' tests, and on a small disk above.)
struct disk_full {
    const char* name;
    const char* variable;  // the tool's variable: KVOX_UNZIP
    const char* script;
    const char* error;         // keltavox's error line
    bool old_methods = false;  // a DOS packer's bag, which unzip decodes
};

void PrintTo(const disk_full& f, std::ostream* os) { *os << f.name; }

class DiskFullTool : public ::testing::TestWithParam<disk_full> {};

TEST_P(DiskFullTool, LeavesTheOriginalAndReportsIt) {
    const disk_full& c = GetParam();
    mail_drive d;
    const std::string script = d.tmp.path + "/infozip";
    write_script(script, c.script);
    d.env[c.variable] = script;
    if (c.old_methods) {
        std::string bag = raw_bag(
            {imploded_entry("0001.PKT", packet(500)), shrunk_entry("0002.PKT", packet(100))});
        patch_first_version(bag, 20);
        write_file(d.mailout + "/B0001.ZIP", bag);
    } else {
        write_file(d.mailout + "/B0001.ZIP",
                   bag_bytes({{"0001.PKT", packet(500)}, {"0002.PKT", packet(300)}}, {"-9"}));
    }
    const std::string original = read_file(d.mailout + "/B0001.ZIP");
    run_result r = d.run();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(d.mailout + "/B0001.ZIP") == original);
    EXPECT_TRUE(contains(d.log(), std::string("\r\nERROR:") + c.error + "\r\n")) << d.log();
    EXPECT_EQ(list_dir(d.mailout), std::vector<std::string>{"B0001.ZIP"});
    EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
}

INSTANTIATE_TEST_SUITE_P(Tools, DiskFullTool,
                         ::testing::Values(disk_full{
                             "UnzipWritesPartOfAFile", "KVOX_UNZIP",
                             "for a; do [ \"$p\" = -d ] && dir=$a; p=$a; done\n"
                             "[ -z \"$dir\" ] && exec /usr/bin/unzip \"$@\"\n"
                             "head -c 1000 /dev/zero > \"$dir/0001.PKT\"\n"
                             "echo 'error: write error (disk full?)' >&2\nexit 50",
                             "Unable to unpack C:\\MAILOUT\\B0001.ZIP", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
