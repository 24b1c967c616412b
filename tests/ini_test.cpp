// The packer and unpacker lookup over small INI files.
#include <gtest/gtest.h>

#include <cstdlib>

#include "host/dos/dosfs.h"
#include "testutil.h"

#include "keltavox.h"

using namespace kvtest;

namespace {

// A private temporary directory stands in for drive C: in each test, with GTPATH at C:\GT and
// KELTA unset, so a lookup goes through GTPATH unless the test changes the environment. No
// KELTA.INI exists until a test calls ini().
class Ini : public ::testing::Test {
protected:
    temp_dir tmp;
    void SetUp() override {
        make_dirs(tmp.path + "/GT/KELTA");
        ::setenv("KVOX_DRIVE_C", tmp.path.c_str(), 1);
        ::setenv("GTPATH", "C:\\GT", 1);
        ::unsetenv("KELTA");
        // Comes after KVOX_DRIVE_C is set, and in TearDown after it is removed, so that no test
        // works with the drive of the one before.
        host::dos::reset_drives();
    }
    void TearDown() override {
        ::unsetenv("KVOX_DRIVE_C");
        ::unsetenv("KELTA");
        host::dos::reset_drives();
    }
    // Files written by earlier calls stay in place, so a test can put different values in two
    // directories and see which one the lookup reads.
    void ini(const std::string& text, const std::string& dir = "/GT/KELTA") {
        make_dirs(tmp.path + dir);
        write_file(tmp.path + dir + "/KELTA.INI", text);
    }
    // The result and the value the caller's buffer then holds.
    std::pair<int, std::string> lookup(const char* key) {
        // The marker tells a buffer left alone from one given an empty value: "ZIP=" yields "", a
        // missing key leaves "untouched". The 80 bytes hold 79 characters and the terminating NUL,
        // the limit that the two length cases try from both sides.
        char found[80] = "untouched";
        int r = r_ini(key, found);
        return {r, found};
    }
};

// For a result other than value_found, value is the marker set in lookup(), which proves that the
// buffer was not written.
struct ini_case {
    const char* what;
    std::string text;
    const char* key;
    int result;
    std::string value;
};

class IniCases : public Ini, public ::testing::WithParamInterface<ini_case> {};

TEST_P(IniCases, Lookup) {
    const ini_case& c = GetParam();
    ini(c.text);
    EXPECT_EQ(lookup(c.key), std::make_pair(c.result, c.value)) << c.what;
}

const std::string header = "[KELTAVOX]\n";

// A value starts one character after the key, whatever that character is: with ZIP, "ZIPPER=X"
// loses "ZIPP" and gives "ER=X". A header needs its first nine characters, "[KELTAVOX"; "[KELTAV]"
// has only eight. A second header directly after FOO=1 is used up in ending the section, so the
// ZIP below it is missed, while [OTHER] in between takes that role and lets the next header count.
// The binary case passes its length of 7, since the text would otherwise stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Files, IniCases,
    ::testing::Values(
        ini_case{"typical", header + "ZIP=PKZIP.EXE\nUNZIP=PKUNZIP.EXE\n", "ZIP", value_found,
                 "PKZIP.EXE"},
        ini_case{"second key", header + "ZIP=PKZIP.EXE\nUNZIP=PKUNZIP.EXE\n", "UNZIP", value_found,
                 "PKUNZIP.EXE"},
        ini_case{"lower case", "[keltavox]\nzip=a.exe\nunzip=b.exe\n", "UNZIP", value_found,
                 "b.exe"},
        ini_case{"carriage returns dropped", "[KELTAVOX]\r\nZIP=A\r\rB\r\n", "ZIP", value_found,
                 "AB"},
        ini_case{"other sections ignored", "[OTHER]\nZIP=X\n" + header + "UNZIP=U\n[MORE]\nZIP=Y\n",
                 "ZIP", value_not_found, "untouched"},
        ini_case{"header by its first nine characters", "[KELTAVOXX]\nZIP=Q\n", "ZIP", value_found,
                 "Q"},
        ini_case{"short header", "[KELTAV]\nZIP=Q\n", "ZIP", value_not_found, "untouched"},
        ini_case{"key and equals only", header + "ZIP=\n", "ZIP", value_found, ""},
        ini_case{"bare key", header + "ZIP\n", "ZIP", value_found, ""},
        ini_case{"bare key at the end", header + "ZIP", "ZIP", value_found, ""},
        ini_case{"prefix match", header + "ZIPPER=X\n", "ZIP", value_found, "ER=X"},
        ini_case{"any separator", header + "ZIP:PKZ.EXE\n", "ZIP", value_found, "PKZ.EXE"},
        ini_case{"UNZIP is not ZIP", header + "UNZIP=U\n", "ZIP", value_not_found, "untouched"},
        ini_case{"last line without line feed", header + "UNZIP=PKUNZIP.EXE", "UNZIP", value_found,
                 "PKUNZIP.EXE"},
        ini_case{"Ctrl-Z ends the file", header + "UNZIP=PKUNZIP.EXE\x1a", "UNZIP", value_found,
                 "PKUNZIP.EXE"},
        ini_case{"nothing after Ctrl-Z", header + "\x1aZIP=X\n", "ZIP", value_not_found,
                 "untouched"},
        ini_case{"a header ending a section is not a header",
                 header + "FOO=1\n" + header + "ZIP=X\n", "ZIP", value_not_found, "untouched"},
        ini_case{"a later section after another line",
                 header + "FOO=1\n[OTHER]\n" + header + "ZIP=X\n", "ZIP", value_found, "X"},
        ini_case{"first match wins", header + "ZIP=A\nZIP=B\n", "ZIP", value_found, "A"},
        ini_case{"long lines arrive in pieces", header + std::string(153, 'Y') + "ZIP=Q\n", "ZIP",
                 value_found, "Q"},
        ini_case{"79 characters fit", header + "ZIP=" + std::string(79, 'V') + "\n", "ZIP",
                 value_found, std::string(79, 'V')},
        ini_case{"80 characters do not", header + "ZIP=" + std::string(80, 'V') + "\n", "ZIP",
                 value_too_long, "untouched"},
        ini_case{"a value longer than a line piece", header + "ZIP=" + std::string(300, 'V'), "ZIP",
                 value_too_long, "untouched"},
        ini_case{"empty file", "", "ZIP", value_not_found, "untouched"},
        ini_case{"binary bytes", header + std::string("ZIP=\0X\n", 7), "ZIP", value_found, ""}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "second key" becomes
        // "second_key". Labels must still differ after this replacement, because googletest
        // refuses duplicate names.
        std::string n;
        for (char ch : std::string(info.param.what)) n += std::isalnum(ch) ? ch : '_';
        return n;
    });

TEST_F(Ini, KeltaWinsOverGtpath) {
    ini(header + "ZIP=FROMGT\n");
    // KELTA names the parent of the KELTA directory, just as GTPATH does: C:\K leads to
    // C:\K\KELTA\KELTA.INI.
    ini(header + "ZIP=FROMKELTA\n", "/K/KELTA");
    ::setenv("KELTA", "C:\\K", 1);
    EXPECT_EQ(lookup("ZIP"), std::make_pair(value_found, std::string("FROMKELTA")));
}

TEST_F(Ini, AnEmptyKeltaLooksInTheRootOfTheCurrentDrive) {
    // This file would be found if an empty KELTA counted as unset and the lookup went on to
    // GTPATH.
    ini(header + "ZIP=FROMGT\n");
    ::setenv("KELTA", "", 1);
    EXPECT_EQ(lookup("ZIP").first, value_not_found);  // not at \KELTA\KELTA.INI
    ini(header + "ZIP=FROMROOT\n", "/KELTA");
    EXPECT_EQ(lookup("ZIP"), std::make_pair(value_found, std::string("FROMROOT")));
}

TEST_F(Ini, AMissingFileOrEnvironmentFallsBackToDefaults) {
    // SetUp made the directory but no file. The later steps remove both variables, then give
    // GTPATH 83 characters, more than an 80-byte buffer holds; each must end as a plain "not
    // found".
    EXPECT_EQ(lookup("ZIP").first, value_not_found);
    ::unsetenv("GTPATH");
    EXPECT_EQ(lookup("ZIP").first, value_not_found);
    ::setenv("GTPATH", ("C:\\" + std::string(80, 'G')).c_str(), 1);
    EXPECT_EQ(lookup("ZIP").first, value_not_found);
}

// The result is 0 whether or not a line feed was there. The empty string has no last character to
// look at, and a line feed at the front must stay.
TEST(StrNl, RemovesOneTrailingLineFeed) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"\n", ""}, {"a\n", "a"}, {"a\n\n", "a\n"}, {"a", "a"}, {"\na", "\na"}};
    for (const auto& [in, out] : cases) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s", in.c_str());
        EXPECT_EQ(str_nl(buf), 0);
        EXPECT_EQ(std::string(buf), out);
    }
}

}  // namespace
