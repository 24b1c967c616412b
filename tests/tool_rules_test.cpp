// The pure rules of kvunzip and kvzip, in process: which entries are
// refused, how each is decoded, how names reach unzip.  tools_test runs the
// programs for what needs them.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/paths.h"
#include "kvunzip/kvunzip.h"
#include "kvzip/kvzip.h"
#include "testutil.h"

namespace {

using kvunzip::kind;

TEST(DosDevice, NamesThatOpenADevice) {
    const struct {
        const char* name;
        bool device;
    } cases[] = {
        {"CON", true},       {"nul.pkt", true}, {"Prn.Zip", true},   {"AUX.", true},
        {"CLOCK$", true},    {"COM1", true},    {"com9.txt", true},  {"LPT1.PKT", true},
        {"CONX.TXT", false}, {"COM0", false},   {"LPT0.TXT", false}, {"COM10", false},
        {"LPT", false},      {"NULL", false},   {"CO", false},       {"XCON", false},
        {"CON_.TXT", false}, {"A.CON", false},
    };
    for (const auto& c : cases) EXPECT_EQ(kvunzip::dos_device(c.name), c.device) << c.name;
}

constexpr std::uint32_t unix_mode(std::uint32_t mode) { return mode << 16; }

TEST(KindOf, ByHostAttributesAndName) {
    using namespace kvunzip;
    const struct {
        const char* name;
        unsigned host;
        std::uint32_t attr;
        kind want;
    } cases[] = {
        {"SUB/", host_dos, 0, kind::directory},  // a trailing "/" on any host
        {"SUB/", host_unix, unix_mode(S_IFREG | 0644), kind::directory},
        {"SUB", host_unix, unix_mode(S_IFDIR | 0755), kind::directory},
        {"LINK", host_unix, unix_mode(S_IFLNK | 0777), kind::link},
        {"A.TXT", host_unix, unix_mode(S_IFREG | 0644), kind::file},
        {"A.TXT", host_unix, unix_mode(0644), kind::file},  // no file-type bits
        {"A.TXT", host_unix, 0x10, kind::file},             // DOS bits mean nothing from Unix
        {"SUB", host_dos, 0x10, kind::directory},
        {"MAILDISK", host_dos, 0x08, kind::volume_label},
        {"SUB", host_ntfs, 0x10, kind::directory},
        {"MAILDISK", host_vfat, 0x08, kind::volume_label},
        {"A.TXT", host_dos, 0x21, kind::file},  // archive and read-only
        {"SUB", 7, 0x10, kind::file},           // a host whose attributes are not read
        // A link or directory mode from any host: unzip makes links from
        // VMS (2), Atari (5) and BeOS (16) too, 7-Zip reads the mode from
        // DOS attributes that say they hold one.
        {"LINK", 2, unix_mode(S_IFLNK | 0777), kind::link},
        {"LINK", 5, unix_mode(S_IFLNK | 0777), kind::link},
        {"LINK", 16, unix_mode(S_IFLNK | 0777), kind::link},
        {"LINK", host_dos, unix_mode(S_IFLNK | 0777) | 0x8000, kind::link},
        {"SUB", 18, unix_mode(S_IFDIR | 0755), kind::directory},
        {"SUB", host_amiga, 0x0800u << 16, kind::directory},
        {"A.TXT", host_amiga, 0x0400u << 16, kind::file},
        {"SUB", host_hpfs, 0x10, kind::directory},
        {"FIFO", 5, unix_mode(S_IFIFO | 0644), kind::special},
        {"LINK", host_ntfs, 0x420, kind::link},  // a reparse point
        {"MAILDISK", host_atari, 0x08, kind::volume_label},
        {"A.TXT", host_dos, 0x3361u << 16 | 0x8000, kind::special},  // no type known
    };
    for (const auto& c : cases)
        EXPECT_EQ(kind_of(c.name, c.host, c.attr), c.want) << c.name << " host " << c.host;
}

TEST(ReadOnly, DosAttributeOrOwnerWriteBit) {
    using namespace kvunzip;
    const struct {
        unsigned host;
        std::uint32_t attr;
        bool read_only;
    } cases[] = {
        {host_dos, 0x01, true},
        {host_dos, 0x20, false},
        {host_ntfs, 0x21, true},
        {host_unix, unix_mode(S_IFREG | 0444), true},
        {host_unix, unix_mode(S_IFREG | 0644), false},
        {host_unix, unix_mode(S_IFREG | 0644) | 0x01, false},  // the mode decides
        {host_unix, 0x01, true},                               // no mode: the DOS attribute
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_only(c.host, c.attr), c.read_only) << c.host << " " << std::hex << c.attr;
}

TEST(Encrypted, TraditionalStrongOrAes) {
    const struct {
        unsigned flags;
        int method;
        bool encrypted;
    } cases[] = {{0x01, 8, true},  {0x40, 0, true},   {0x41, 8, true}, {0, 99, true},
                 {0x08, 8, false}, {0x800, 0, false}, {0, 12, false}};
    for (const auto& c : cases) {
        bag::entry e;
        e.flags = c.flags;
        e.method = c.method;
        EXPECT_EQ(kvunzip::encrypted(e), c.encrypted) << c.flags << " " << c.method;
    }
}

// unzip skips what needs more than it reads: 4.6, and 4.2 from VMS.
TEST(BeyondUnzip, LaterVersionsThanUnzipsOwn) {
    const std::pair<unsigned, bool> cases[] = {
        {10, false},  {46, false},           {47, true},           {63, true},
        {0xFF, true}, {2u << 8 | 42, false}, {2u << 8 | 45, true}, {3u << 8 | 45, false}};
    for (const auto& [needed, beyond] : cases)
        EXPECT_EQ(kvunzip::beyond_unzip(needed), beyond) << std::hex << needed;
}

TEST(DecodedHere, StoredDeflatedBzip2) {
    for (int method : {0, 8, 12}) EXPECT_TRUE(kvunzip::decoded_here(method)) << method;
    for (int method : {1, 5, 6, 9, 14, 99}) EXPECT_FALSE(kvunzip::decoded_here(method)) << method;
}

TEST(LiteralPattern, EveryCharacterButLettersAndDigitsEscaped) {
    EXPECT_EQ(kvunzip::literal_pattern("B0001.PKT"), "B0001\\.PKT");
    EXPECT_EQ(kvunzip::literal_pattern("-X"), "\\-X");
    EXPECT_EQ(kvunzip::literal_pattern("[A]*?.$$$"), "\\[A\\]\\*\\?\\.\\$\\$\\$");
}

TEST(DosDirOf, DirectoryPartWithItsSeparator) {
    EXPECT_EQ(kvzip::dos_dir_of("C:\\WORK\\*.*"), "C:\\WORK\\");
    EXPECT_EQ(kvzip::dos_dir_of("\\KVOXWRK.$$$\\*.*"), "\\KVOXWRK.$$$\\");
    EXPECT_EQ(kvzip::dos_dir_of("C:*.PKT"), "C:");
    EXPECT_EQ(kvzip::dos_dir_of("D:/IN/B.PKT"), "D:/IN/");
    EXPECT_EQ(kvzip::dos_dir_of("*.*"), "");
}

// Each listing through the descriptor starts at the beginning: a second
// look at a directory is no empty one.
TEST(NamesIn, EveryListingFromTheStart) {
    kvtest::temp_dir d;
    for (const char* name : {"B0001.PKT", "README.TXT", "x"})
        kvtest::write_file(d.path + "/" + name, name);
    kvtool::fd_owner dir(::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir.get(), 0);
    for (int look = 0; look < 2; ++look) {
        std::vector<std::string> names;
        ASSERT_TRUE(kvtool::names_in(dir.get(), names)) << look;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"B0001.PKT", "README.TXT", "x"})) << look;
    }
    kvtool::fd_owner file(::open((d.path + "/x").c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<std::string> none;
    EXPECT_FALSE(kvtool::names_in(file.get(), none));
}

}  // namespace
