// The bag container kvzip writes: the read-back of a new bag against what
// was packed, the log's packing notes, and DOS times at their limits.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "bag/bagwrite.h"
#include "bag/packahead.h"
#include "testutil.h"

using namespace kvtest;

namespace {

// A bag of two files written by the writer, and what it wrote.
struct made_bag {
    temp_dir t;
    std::string path = t.path + "/NEW.ZIP";
    std::vector<bagwrite::entry> entries;

    made_bag() {
        std::string text;
        for (int i = 0; i < 2000; ++i) text += "Message " + std::to_string(i) + "\r\n";
        const files content = {{"0001.pkt", text}, {"README", "hello\r\n"}};
        int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (out < 0) throw std::runtime_error("cannot make " + path);
        bagwrite::writer w(out, "C:\\NEW.ZIP");
        std::string err;
        for (const auto& [name, bytes] : content) {
            write_file(t.path + "/" + name, bytes);
            int in = ::open((t.path + "/" + name).c_str(), O_RDONLY);
            const bool added = w.add(name, in, name, &err);
            ::close(in);
            if (!added) throw std::runtime_error(err);
        }
        if (!w.finish(&err)) throw std::runtime_error(err);
        ::close(out);
        entries = w.entries();
    }
    void patch(std::size_t at, std::uint32_t value, int n) {
        std::string b = read_file(path);
        set_le(b, at, value, n);
        write_file(path, b);
    }
    std::size_t central() const { return read_file(path).find("PK\1\2"); }
};

TEST(BagCheck, PassesTheBagAsWritten) {
    made_bag b;
    EXPECT_EQ(b.entries.size(), 2u);
    EXPECT_EQ(b.entries[0].name, "0001.PKT");
    std::string err;
    EXPECT_TRUE(bagwrite::compare_with_packed(b.path, b.entries, &err)) << err;
    EXPECT_EQ(one_x_problems(read_file(b.path)), "");
}

// Each lie about what was packed, in the bag or in what the packer
// reported, is caught before the bag may replace anything.
TEST(BagCheck, FindsEveryDifferenceFromWhatWasPacked) {
    const struct {
        const char* what;
        std::function<void(made_bag&)> spoil;
        const char* why;  // in the check's text
    } cases[] = {
        {"central CRC", [](made_bag& b) { b.patch(b.central() + 16, 0x12345678, 4); }, ""},
        {"local size", [](made_bag& b) { b.patch(22, 5, 4); }, "not a whole bag: damaged"},
        {"local name", [](made_bag& b) { b.patch(30, 'X', 1); }, "not a whole bag: damaged"},
        {"cut short", [](made_bag& b) { ::truncate(b.path.c_str(), 100); },
         "not a whole bag: damaged"},
        {"another name packed", [](made_bag& b) { b.entries[1].name = "README.TXT"; },
         "another name"},
        {"another size packed", [](made_bag& b) { b.entries[0].packed.size += 1; }, "another size"},
        {"another CRC packed", [](made_bag& b) { b.entries[0].packed.crc ^= 1; }, "another CRC"},
        {"another method packed",
         [](made_bag& b) {
             b.entries[1].packed.how =
                 b.entries[1].packed.how == onex::stored ? onex::shrunk : onex::stored;
         },
         "another method"},
        {"a file more packed", [](made_bag& b) { b.entries.push_back(b.entries[0]); },
         "holds 2 entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        made_bag b;
        c.spoil(b);
        std::string why;
        EXPECT_FALSE(bagwrite::compare_with_packed(b.path, b.entries, &why));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// The tests' own reader of what a 1.x unpacker can read (testutil) finds
// each thing that would stop one.
TEST(OneXCheck, FindsWhatA1xUnpackerCannotRead) {
    const struct {
        const char* what;
        std::function<void(made_bag&)> spoil;
        const char* why;
    } cases[] = {
        {"local header needs 2.0", [](made_bag& b) { b.patch(4, 20, 2); }, "needs version"},
        {"central entry needs 2.0", [](made_bag& b) { b.patch(b.central() + 6, 20, 2); },
         "needs version"},
        {"deflated",
         [](made_bag& b) {
             b.patch(8, 8, 2);
             b.patch(b.central() + 10, 8, 2);
         },
         "method 8"},
        {"data descriptor",
         [](made_bag& b) {
             b.patch(6, 8, 2);
             b.patch(b.central() + 8, 8, 2);
         },
         "data descriptor"},
        {"zip64 count",
         [](made_bag& b) {
             const std::size_t end = read_file(b.path).size() - 22;
             b.patch(end + 8, 0xFFFF, 2);
             b.patch(end + 10, 0xFFFF, 2);
         },
         "zip64"},
        {"local and central differ", [](made_bag& b) { b.patch(8, 1, 2); }, "differ"},
        {"cut short", [](made_bag& b) { ::truncate(b.path.c_str(), 100); }, "end record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        made_bag b;
        c.spoil(b);
        const std::string why = one_x_problems(read_file(b.path));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// Cut short anywhere, a bag is reported, and read within its bytes (the
// sanitizer builds would catch a read past them): at every byte around
// each header, and every 101st in the data.
TEST(OneXCheck, ReportsABagCutShortAnywhere) {
    made_bag b;
    const std::string whole = read_file(b.path);
    auto near_header = [&](std::size_t n) {
        if (n + 400 >= whole.size()) return true;  // the central directory, the end
        for (const auto& e : b.entries)
            if (n + 8 >= e.offset && n <= e.offset + 60) return true;
        return false;
    };
    for (std::size_t n = 0; n < whole.size(); ++n) {
        if (near_header(n) || n % 101 == 0) {
            EXPECT_NE(one_x_problems(whole.substr(0, n)), "") << "cut at " << n;
        }
    }
}

TEST(BagCheck, NotesHowEachFileWasPackedWithTheSavingRoundedDown) {
    const struct {
        onex::method how;
        std::uint64_t size, packed;
        const char* note;
    } cases[] = {
        {onex::stored, 0, 0, "stored"},
        {onex::stored, 100, 100, "stored"},
        {onex::imploded, 100, 62, "imploded 38%"},
        {onex::imploded, 1000, 801, "imploded 19%"},
        {onex::shrunk, 1000, 800, "shrunk 20%"},
        {onex::shrunk, 3, 3, "shrunk 0%"},
        {onex::imploded, 4000000000u, 1, "imploded 99%"},
    };
    for (const auto& c : cases) {
        onex::result r;
        r.ok = true;
        r.how = c.how;
        r.size = c.size;
        r.packed = c.packed;
        EXPECT_EQ(bagwrite::packing_note(r), c.note) << c.size << " " << c.packed;
    }
}

TEST(BagCheck, DosTimesStayWithinWhatDosCanShow) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    const struct {
        std::time_t t;
        unsigned time, date;
    } cases[] = {
        {0, 0, 1u << 5 | 1u},          // 1970: 1 January 1980
        {315532800, 0, 1u << 5 | 1u},  // 1980-01-01 00:00:00
        {315532799, 0, 1u << 5 | 1u},  // a second before
        {4354819199, 23u << 11 | 59u << 5 | 29u,
         127u << 9 | 12u << 5 | 31u},  // 2107-12-31 23:59:59
        {4354819200, 23u << 11 | 59u << 5 | 29u,
         127u << 9 | 12u << 5 | 31u},  // 2108: the last second
    };
    for (const auto& c : cases) {
        const bagwrite::dos_stamp s = bagwrite::dos_time_of(c.t);
        EXPECT_EQ(s.time, c.time) << c.t;
        EXPECT_EQ(s.date, c.date) << c.t;
    }
}

// A file beyond the 32-bit sizes is refused before the writer reads it.
TEST(BagCheck, RefusesAFileBeyondTheBagsFields) {
    temp_dir t;
    const std::string huge = t.path + "/HUGE";
    write_file(huge, "");
    ASSERT_EQ(::truncate(huge.c_str(), 0xFFFFFFFFll), 0);  // sparse
    int out = ::open((t.path + "/NEW.ZIP").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    int in = ::open(huge.c_str(), O_RDONLY);
    bagwrite::writer w(out, "NEW.ZIP");
    std::string err;
    EXPECT_FALSE(w.add("HUGE", in, "C:\\HUGE", &err));
    EXPECT_EQ(err, "C:\\HUGE: too large for a bag (4 GB at most)");
    EXPECT_TRUE(w.entries().empty());
    ::close(in);
    ::close(out);
}

// Files of mail-like text, runs and noise, of sizes from nothing to past
// the spools' memory limits below, so that threads finish out of turn.
files ahead_content() {
    files f;
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
        std::string data;
        const int lines = static_cast<int>(rng() % 3000);
        for (int l = 0; l < lines; ++l)
            data += "Line " + std::to_string(rng() % 500) + " of mail\r\n";
        if (i % 7 == 3) data += std::string(rng() % 70000, 'x');
        if (i % 5 == 1)
            for (int n = 0; n < 20000; ++n) data += static_cast<char>(rng());
        f["F" + std::to_string(i) + ".PKT"] = data;
    }
    return f;
}

std::string bag_in_turn(const temp_dir& t, const files& content) {
    const std::string path = t.path + "/TURN.ZIP";
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    bagwrite::writer w(out, "C:\\TURN.ZIP");
    std::string err;
    for (const auto& [name, bytes] : content) {
        int in = ::open((t.path + "/src/" + name).c_str(), O_RDONLY);
        EXPECT_TRUE(w.add(name, in, name, &err)) << err;
        ::close(in);
    }
    EXPECT_TRUE(w.finish(&err)) << err;
    ::close(out);
    return read_file(path);
}

// The bag the writer makes of files packed ahead, with `why` of the first
// that failed ("" when none did).
std::string bag_ahead(const temp_dir& t, const std::vector<bagwrite::file_to_pack>& list,
                      const std::string& spill, unsigned threads, std::size_t limit,
                      std::string& why) {
    const std::string path = t.path + "/AHEAD.ZIP";
    ::unlink(path.c_str());
    int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    bagwrite::writer w(out, "C:\\AHEAD.ZIP");
    why.clear();
    {
        packahead::pool pool(list, spill, threads, limit);
        while (auto p = pool.next())
            if (!w.add(*p, &why)) break;
    }
    if (why.empty()) w.finish(&why);
    ::close(out);
    return read_file(path);
}

std::vector<bagwrite::file_to_pack> to_pack(const temp_dir& t, const files& content) {
    std::vector<bagwrite::file_to_pack> list;
    for (const auto& [name, bytes] : content)
        list.push_back({name, t.path + "/src/" + name, "C:\\SRC\\" + name});
    return list;
}

// However many threads pack the files, and wherever their bytes wait, the
// bag is byte for byte the one packed in turn.
TEST(PackAhead, MakesTheBagPackedInTurn) {
    temp_dir t;
    const files content = ahead_content();
    make_dirs(t.path + "/src");
    make_dirs(t.path + "/spill");
    for (const auto& [name, bytes] : content) write_file(t.path + "/src/" + name, bytes);
    const std::string in_turn = bag_in_turn(t, content);
    struct {
        unsigned threads;
        std::size_t limit;
    } const cases[] = {{1, 1 << 18}, {2, 1}, {4, 4096}, {8, 1 << 18}, {8, 0}};
    for (const auto& c : cases) {
        std::string why;
        const std::string ahead =
            bag_ahead(t, to_pack(t, content), t.path + "/spill", c.threads, c.limit, why);
        EXPECT_EQ(why, "") << c.threads << " threads, limit " << c.limit;
        EXPECT_TRUE(ahead == in_turn) << c.threads << " threads, limit " << c.limit;
        EXPECT_TRUE(list_dir(t.path + "/spill").empty()) << "spilled bytes left behind";
    }
    EXPECT_EQ(one_x_problems(in_turn), "");
    // A bag of a few files is packed in turn.
    EXPECT_EQ(packahead::threads_for(1), 1u);
    EXPECT_EQ(packahead::threads_for(11), 1u);
}

// A file that cannot be packed stops the bag at its place, with the reason
// the writer gives for it in turn; the pool stops without waiting for the
// rest.
TEST(PackAhead, StopsAtTheFirstFileThatCannotBePacked) {
    temp_dir t;
    const files content = ahead_content();
    make_dirs(t.path + "/src");
    for (const auto& [name, bytes] : content) write_file(t.path + "/src/" + name, bytes);
    std::vector<bagwrite::file_to_pack> list = to_pack(t, content);
    list[5].host = t.path + "/src/GONE.PKT";
    struct {
        std::vector<bagwrite::file_to_pack> list;
        std::string spill;
        std::size_t limit;
        std::string why;
    } const cases[] = {
        {list, t.path, 1 << 18, list[5].shown + ": cannot open it: No such file or directory"},
        {to_pack(t, content), t.path + "/none", 0,
         list[0].shown + ": cannot hold its packed bytes: No such file or directory"},
    };
    for (const auto& c : cases) {
        std::string why;
        bag_ahead(t, c.list, c.spill, 4, c.limit, why);
        EXPECT_EQ(why, c.why);
    }
}

}  // namespace
