// The bag-safety protocol on the host's DOS file system: kept bags hidden
// and restored, new bags swapped in, work places claimed, and the recovery,
// with other programs touching MAILOUT between the steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fs_fixture.h"
#include "host/host.h"
#include "safekeep.h"

namespace {

// ---------------------------------------------------- the bag-safety protocol

// What another program does to the bag between two steps of a conversion.
enum class meddle { none, append, replace, remove, twin };

class Protocol : public FsTest {
public:
    using FsTest::at;
    using FsTest::dir;
    using FsTest::link;
    using FsTest::write;

    // Each deed differs in what it leaves of the noted file: append grows that same file, replace
    // puts another file under its name, remove frees the name, and twin leaves the file alone but
    // adds one whose name differs only in case, which a case-sensitive host keeps as a second
    // file.
    void act(meddle m) {
        const std::string bag = at("MAILOUT/B0001.ZIP");
        switch (m) {
        case meddle::none: break;
        case meddle::append: kvtest::append_file(bag, "+new"); break;
        case meddle::replace:
            // Written under another name and renamed over the bag, so that the name then leads to
            // a different file. Writing to the bag directly would only change the contents of the
            // old one.
            write("MAILOUT/NEW", "fresh");
            fs::rename(at("MAILOUT/NEW"), bag);
            break;
        case meddle::remove: fs::remove(bag); break;
        case meddle::twin: write("MAILOUT/b0001.zip", "twin"); break;
        }
    }
    std::vector<std::string> mailout() const { return kvtest::list_dir(at("MAILOUT")); }

    // The steps before a swap: the bag noted, its private place opened and
    // a new bag made there and dressed.
    void dressed(safekeep::bag& b, const char* made = "new bag") {
        ASSERT_EQ(safekeep::note(b), safekeep::reason::ok);
        ASSERT_EQ(safekeep::open_aside(b), safekeep::reason::ok);
        b.aside_ours = true;
        write("MAILOUT/KVOXNEW.$$$/B0001.ZIP", made);
        ASSERT_EQ(safekeep::dress(b), safekeep::reason::ok);
    }

protected:
    void SetUp() override {
        FsTest::SetUp();
        dir("MAILOUT");
        write("MAILOUT/B0001.ZIP", "original");
    }
};

// Each row notes the bag, lets the other program act, and only then keeps it, so the answer
// depends on keep comparing the file with what note saw. A refused keep must leave no hidden file
// behind.
TEST_F(Protocol, KeepHidesOnlyTheFileThatWasNoted) {
    struct row {
        meddle m;
        safekeep::reason want;
        const char* stands;  // under the name afterwards, or nullptr
    };
    const row rows[] = {
        {meddle::none, safekeep::reason::ok, nullptr},
        {meddle::append, safekeep::reason::changed, "original+new"},
        {meddle::replace, safekeep::reason::changed, "fresh"},
        {meddle::remove, safekeep::reason::changed, nullptr},
        {meddle::twin, safekeep::reason::ok, nullptr},  // restore then finds the name taken
    };
    for (const row& r : rows) {
        write("MAILOUT/B0001.ZIP", "original");
        safekeep::bag b("C:\\MAILOUT\\B0001.ZIP", false);
        ASSERT_EQ(safekeep::note(b), safekeep::reason::ok);
        act(r.m);
        EXPECT_EQ(safekeep::keep(b), r.want) << static_cast<int>(r.m);
        if (r.want == safekeep::reason::ok) {
            EXPECT_EQ(kvtest::read_file(at("MAILOUT/.kvkeep.B0001.ZIP")), "original");
            // The twin does not stop keep, since the noted file is unchanged. It does stop
            // restore: DOS names ignore case, so b0001.zip already occupies B0001.ZIP.
            EXPECT_EQ(safekeep::restore(b),
                      r.m == meddle::twin ? safekeep::reason::name_taken : safekeep::reason::ok);
            // A refused restore leaves the original hidden, and a later note of the same bag would
            // then answer keep_taken, as the end of this test shows. After a successful restore
            // there is nothing here, and fs::remove just returns false.
            fs::remove(at("MAILOUT/.kvkeep.B0001.ZIP"));
        } else {
            EXPECT_FALSE(there("MAILOUT/.kvkeep.B0001.ZIP"));
        }
        // A nullptr skips this check; it does not assert that the name is free.
        if (r.stands) {
            EXPECT_EQ(kvtest::read_file(at("MAILOUT/B0001.ZIP")), r.stands);
        }
        fs::remove(at("MAILOUT/b0001.zip"));
    }
    // An earlier original still kept: the bag under its name is left alone.
    write("MAILOUT/B0001.ZIP", "original");
    write("MAILOUT/.kvkeep.B0001.ZIP", "older");
    safekeep::bag b("C:\\MAILOUT\\B0001.ZIP", false);
    // The refusal comes from note already, before anything has been moved, so neither the older
    // original nor the present bag is at risk of being overwritten.
    EXPECT_EQ(safekeep::note(b), safekeep::reason::keep_taken);
}

TEST_F(Protocol, RestoreTakesNoNameAnotherFileHas) {
    struct row {
        const char* made;  // under the name meanwhile
        safekeep::reason want;
        const char* stands;
    };
    const row rows[] = {
        {nullptr, safekeep::reason::ok, "original"},
        {"B0001.ZIP", safekeep::reason::name_taken, "new"},
        {"b0001.zip", safekeep::reason::name_taken, nullptr},
    };
    for (const row& r : rows) {
        // The rows that end in name_taken leave .kvkeep.B0001.ZIP behind, which would make the
        // next row's note fail, so the directory is built afresh.
        fs::remove_all(at("MAILOUT"));
        dir("MAILOUT");
        write("MAILOUT/B0001.ZIP", "original");
        safekeep::bag b("C:\\MAILOUT\\B0001.ZIP", false);
        ASSERT_EQ(safekeep::note(b), safekeep::reason::ok);
        ASSERT_EQ(safekeep::keep(b), safekeep::reason::ok);
        // This must follow keep: while the original still has its name, writing B0001.ZIP would
        // overwrite the original itself instead of taking a free name.
        if (r.made) write(std::string("MAILOUT/") + r.made, "new");
        EXPECT_EQ(safekeep::restore(b), r.want) << r.made;
        if (r.stands) {
            EXPECT_EQ(kvtest::read_file(at("MAILOUT/B0001.ZIP")), r.stands);
        }
        // A refusal loses neither file: the newcomer keeps the name and the original stays whole
        // under its hidden name.
        if (r.want == safekeep::reason::name_taken) {
            EXPECT_EQ(kvtest::read_file(at("MAILOUT/.kvkeep.B0001.ZIP")), "original");
        }
    }
}

// The new bag is made aside and swapped in only for the very file noted,
// by the exchange and by the keep-and-rename fallback alike (renaming
// without replacing by RENAME_NOREPLACE, or by a link and an unlink where
// the file system refuses that); whatever another program did to the bag,
// its file stands and the new bag goes.
enum class way { exchange, keep_and_rename, keep_and_link };

class SwapIn : public Protocol, public ::testing::WithParamInterface<way> {
protected:
    void SetUp() override {
        Protocol::SetUp();
        if (GetParam() != way::exchange) ::setenv("KVOX_TEST_NO_EXCHANGE", "1", 1);
        if (GetParam() == way::keep_and_link) ::setenv("KVOX_TEST_NO_NOREPLACE", "1", 1);
    }
    void TearDown() override {
        ::unsetenv("KVOX_TEST_NO_EXCHANGE");
        ::unsetenv("KVOX_TEST_NO_NOREPLACE");
        host::before_rename = nullptr;
        Protocol::TearDown();
    }
};

// The order is that of a conversion: note, open_aside, write the new bag, dress, swap_in,
// close_aside. The other program acts after dress, when the new bag is ready and only the swap
// remains.
TEST_P(SwapIn, PutsTheNewBagUnderTheNameOnlyForTheFileNoted) {
    struct row {
        meddle m;
        safekeep::reason want;
        const char* stands;  // under the name afterwards, or nullptr for nothing
    };
    const row rows[] = {
        {meddle::none, safekeep::reason::ok, "new bag"},
        {meddle::append, safekeep::reason::changed, "original+new"},
        {meddle::replace, safekeep::reason::changed, "fresh"},
        {meddle::remove, safekeep::reason::changed, nullptr},
    };
    // This is 0640. The new bag is written below as 0400, so finding 0640 on it after dress proves
    // that the mode was taken from the original.
    const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    for (const row& r : rows) {
        fs::remove_all(at("MAILOUT"));
        dir("MAILOUT");
        write("MAILOUT/B0001.ZIP", "original", mode);
        safekeep::bag b("C:\\MAILOUT\\B0001.ZIP", false);
        ASSERT_EQ(safekeep::note(b), safekeep::reason::ok);
        ASSERT_EQ(b.new_path, "C:\\MAILOUT\\KVOXNEW.$$$\\B0001.ZIP");
        ASSERT_EQ(safekeep::open_aside(b), safekeep::reason::ok);
        EXPECT_EQ(fs::status(at("MAILOUT/KVOXNEW.$$$")).permissions(), fs::perms::owner_all);
        // Each test that calls close_aside sets this flag first, once open_aside has succeeded.
        b.aside_ours = true;
        write("MAILOUT/KVOXNEW.$$$/B0001.ZIP", "new bag", fs::perms::owner_read);
        ASSERT_EQ(safekeep::dress(b), safekeep::reason::ok);
        EXPECT_EQ(fs::status(at("MAILOUT/KVOXNEW.$$$/B0001.ZIP")).permissions(), mode);
        act(r.m);
        // Starts as false so that the check after swap_in proves it was set there. It is expected
        // to be true in each row, the successful swap included.
        bool restored = false;
        EXPECT_EQ(safekeep::swap_in(b, restored), r.want) << static_cast<int>(r.m);
        EXPECT_TRUE(restored) << static_cast<int>(r.m);
        safekeep::close_aside(b);
        // The whole listing is compared, so a KVOXNEW.$$$ left in MAILOUT fails too. In the remove
        // row the list must be empty: a bag that was deleted meanwhile is not replaced by the new
        // one.
        EXPECT_EQ(mailout(),
                  r.stands ? std::vector<std::string>{"B0001.ZIP"} : std::vector<std::string>{})
            << static_cast<int>(r.m);
        if (r.stands) {
            EXPECT_EQ(kvtest::read_file(at("MAILOUT/B0001.ZIP")), r.stands);
        }
        if (r.want == safekeep::reason::ok) {
            EXPECT_EQ(fs::status(at("MAILOUT/B0001.ZIP")).permissions(), mode);
        }
    }
}

// Another program acts in the very instant before the exchange, after the
// last look: the file swapped out is not the one noted, so it is swapped
// back at once and stands under its name; the new bag goes.
Protocol* meddler = nullptr;
// The hook's lambda captures nothing, so the fixture and the deed reach it through these two
// variables, which must be set before swap_in runs.
meddle meddling = meddle::none;

TEST_P(SwapIn, SwapsBackAFileChangedInTheInstantBeforeTheExchange) {
    for (meddle m : {meddle::append, meddle::replace, meddle::remove}) {
        fs::remove_all(at("MAILOUT"));
        dir("MAILOUT");
        write("MAILOUT/B0001.ZIP", "original");
        safekeep::bag b("C:\\MAILOUT\\B0001.ZIP", false);
        ASSERT_NO_FATAL_FAILURE(dressed(b));
        meddler = this;
        meddling = m;
        host::before_exchange = [] {
            meddler->act(meddling);
            host::before_exchange = nullptr;  // once: the swap back is ours
        };
        bool restored = false;
        const safekeep::reason r = safekeep::swap_in(b, restored);
        host::before_exchange = nullptr;
        EXPECT_EQ(r, safekeep::reason::changed) << static_cast<int>(m);
        EXPECT_TRUE(restored) << static_cast<int>(m);
        safekeep::close_aside(b);
        if (m == meddle::remove) {
            EXPECT_EQ(mailout(), std::vector<std::string>{}) << static_cast<int>(m);
        } else {
            EXPECT_EQ(mailout(), std::vector<std::string>{"B0001.ZIP"}) << static_cast<int>(m);
            EXPECT_EQ(kvtest::read_file(at("MAILOUT/B0001.ZIP")),
                      m == meddle::append ? "original+new" : "fresh");
        }
    }
}

// A tosser writes a new bag under the name in the instant after the
// original was kept and before the new bag takes the name: it is never
// replaced, and the original stays kept beside it for the sysop.
int renames = 0;

class RenameWindow : public SwapIn {};

TEST_P(RenameWindow, NeverReplacesABagWrittenUnderTheNameInTheInstantOfTheRename) {
    safekeep::bag b("C:\\MAILOUT\\B0001.ZIP", false);
    ASSERT_NO_FATAL_FAILURE(dressed(b));
    meddler = this;
    renames = 0;
    host::before_rename = [] {
        if (++renames == 2) meddler->write("MAILOUT/B0001.ZIP", "tosser's bag");
    };
    bool restored = true;
    EXPECT_EQ(safekeep::swap_in(b, restored), safekeep::reason::changed);
    host::before_rename = nullptr;
    EXPECT_FALSE(restored);
    EXPECT_EQ(b.stuck, at("MAILOUT/.kvkeep.B0001.ZIP"));
    safekeep::close_aside(b);
    EXPECT_EQ(mailout(), (std::vector<std::string>{".kvkeep.B0001.ZIP", "B0001.ZIP"}));
    EXPECT_EQ(kvtest::read_file(at("MAILOUT/B0001.ZIP")), "tosser's bag");
    EXPECT_EQ(kvtest::read_file(at("MAILOUT/.kvkeep.B0001.ZIP")), "original");
}

// Where the file system can rename without replacing in no way, nothing is
// moved: the original stands untouched.
TEST_F(Protocol, NothingMovesWhereNoRenameCanAvoidReplacing) {
    for (const char* seam :
         {"KVOX_TEST_NO_EXCHANGE", "KVOX_TEST_NO_NOREPLACE", "KVOX_TEST_NO_LINK"})
        ::setenv(seam, "1", 1);
    safekeep::bag b("C:\\MAILOUT\\B0001.ZIP", false);
    ASSERT_NO_FATAL_FAILURE(dressed(b));
    bool restored = false;
    EXPECT_EQ(safekeep::swap_in(b, restored), safekeep::reason::no_rename);
    for (const char* seam :
         {"KVOX_TEST_NO_EXCHANGE", "KVOX_TEST_NO_NOREPLACE", "KVOX_TEST_NO_LINK"})
        ::unsetenv(seam);
    EXPECT_TRUE(restored);
    safekeep::close_aside(b);
    EXPECT_EQ(mailout(), std::vector<std::string>{"B0001.ZIP"});
    EXPECT_EQ(kvtest::read_file(at("MAILOUT/B0001.ZIP")), "original");
}

INSTANTIATE_TEST_SUITE_P(Fallbacks, RenameWindow,
                         ::testing::Values(way::keep_and_rename, way::keep_and_link),
                         [](const auto& i) {
                             return i.param == way::keep_and_rename ? "KeepAndRename"
                                                                    : "KeepAndLink";
                         });

INSTANTIATE_TEST_SUITE_P(Ways, SwapIn,
                         ::testing::Values(way::exchange, way::keep_and_rename, way::keep_and_link),
                         [](const auto& i) {
                             switch (i.param) {
                             case way::exchange: return "Exchange";
                             case way::keep_and_rename: return "KeepAndRename";
                             default: return "KeepAndLink";
                             }
                         });

// A mode that cannot be set fails the step: the original stays as it is.
TEST_F(Protocol, ANewBagWhoseModeCannotBeSetIsNotDressed) {
    safekeep::bag b("C:\\MAILOUT\\B0001.ZIP", false);
    ASSERT_EQ(safekeep::note(b), safekeep::reason::ok);
    ASSERT_EQ(safekeep::open_aside(b), safekeep::reason::ok);
    write("MAILOUT/KVOXNEW.$$$/B0001.ZIP", "new bag");
    ::setenv("KVOX_TEST_NO_MODE", "1", 1);
    // The refused mode is reported as failed. The new bag is still in its aside directory then, so
    // close_aside alone has to clear it away, and the original has never been moved.
    EXPECT_EQ(safekeep::dress(b), safekeep::reason::failed);
    ::unsetenv("KVOX_TEST_NO_MODE");
    b.aside_ours = true;
    safekeep::close_aside(b);
    EXPECT_EQ(mailout(), std::vector<std::string>{"B0001.ZIP"});
    EXPECT_EQ(kvtest::read_file(at("MAILOUT/B0001.ZIP")), "original");
}

TEST_F(Protocol, WorkDirectoriesAreMadePrivateAndClaimed) {
    struct row {
        const char* what;
        std::function<void(Protocol*)> make;
        safekeep::reason want;
    };
    const row rows[] = {
        {"missing", [](Protocol*) {}, safekeep::reason::ok},
        {"empty, ours",
         [](Protocol* t) {
             t->dir("W");
             fs::permissions(t->at("W"), fs::perms::owner_all);
         },
         safekeep::reason::ok},
        {"writable by all",
         [](Protocol* t) {
             t->dir("W");
             fs::permissions(t->at("W"), fs::perms::all);
         },
         safekeep::reason::not_private},
        {"holding a file",
         [](Protocol* t) {
             t->dir("W");
             t->write("W/A.PKT", "");
         },
         safekeep::reason::not_empty},
        {"a link",
         [](Protocol* t) {
             t->dir("ELSE");
             t->link("ELSE", "W");
         },
         safekeep::reason::not_dir},
    };
    for (const row& r : rows) {
        fs::remove_all(at("W"));
        fs::remove_all(at("ELSE"));
        r.make(this);
        EXPECT_EQ(safekeep::open_work("\\W"), r.want) << r.what;
        // The claim is inside, where only this user reaches; nothing beside.
        EXPECT_EQ(there("W/.kvwork"), r.want == safekeep::reason::ok) << r.what;
        EXPECT_FALSE(there(".kvwork.W")) << r.what;
        if (r.want == safekeep::reason::ok) {
            EXPECT_EQ(fs::status(at("W")).permissions(), fs::perms::owner_all) << r.what;
            EXPECT_EQ(safekeep::close_work("\\W", true), safekeep::reason::ok) << r.what;
            EXPECT_FALSE(there("W")) << r.what;
        }
    }
}

TEST_F(Protocol, RecoverySettlesLeftFilesByTheirMailAndClearsOnlyClaimedPlaces) {
    fs::remove(at("MAILOUT/B0001.ZIP"));
    write("MAILOUT/.kvkeep.B0001.ZIP", "kept one");  // its name free: restored
    write("MAILOUT/.kvkeep.B0002.ZIP", "kept two");  // other mail under the name: both stay
    write("MAILOUT/B0002.ZIP", "new mail");
    write("MAILOUT/.kvnew.B0003.ZIP", "made, taken back");  // stopped in between
    dir("MAILOUT/KVOXNEW.$$$");
    fs::permissions(at("MAILOUT/KVOXNEW.$$$"), fs::perms::owner_all);
    write("MAILOUT/KVOXNEW.$$$/B0004.ZIP", "same mail");  // the bag holds its mail: dropped
    write("MAILOUT/B0004.ZIP", "same mail, other bytes");
    write("MAILOUT/KVOXNEW.$$$/B0005.ZIP", "lone");  // nothing under the name: restored
    dir("MAILOUT/KVOXNEW.$$$/.kvzip-Ab12Cd");
    dir("MAILOUT/.kvzip-Ab12Cd");
    write("MAILOUT/.kvzip-Ab12Cd/zi000001", "part");
    write("MAILOUT/.other", "not ours");
    dir("CLAIMED/SUB");
    fs::permissions(at("CLAIMED"), fs::perms::owner_all);
    write("CLAIMED/.hidden", "");
    write("CLAIMED/SUB/A.PKT", "copy", read_only);
    write("outside.txt", "keep me");
    link("../outside.txt", "CLAIMED/LINK");
    write(".kvwork.CLAIMED", "");  // an earlier version's claim, beside it
    dir("INSIDE");                 // claimed from inside
    fs::permissions(at("INSIDE"), fs::perms::owner_all);
    write("INSIDE/.kvwork", "");
    write("INSIDE/A.PKT", "copy");
    dir("EMPTY");  // unclaimed and empty: an interrupted run's, removed
    dir("FULL");   // unclaimed, holding a file: left, refused when used
    write("FULL/A.PKT", "somebody's");
    dir("target");
    link("target", "CLAIMLNK");
    write(".kvwork.CLAIMLNK", "");
    dir("THEIRS");
    fs::permissions(at("THEIRS"), fs::perms::all);
    write(".kvwork.THEIRS", "");

    using ev = safekeep::event;
    std::vector<std::string> asked;
    const auto holds = [&](const char* left, const char* bag) {
        asked.push_back(std::string(left) + " in " + bag);
        return std::string(bag) == "C:\\MAILOUT\\B0004.ZIP" ? safekeep::mail::held
                                                            : safekeep::mail::not_held;
    };
    std::vector<ev> got = safekeep::recover_work(
        {"\\CLAIMED", "\\INSIDE", "\\EMPTY", "\\FULL", "\\CLAIMLNK", "\\THEIRS"});
    for (const ev& e : safekeep::recover_mail("C:\\MAILOUT", holds)) got.push_back(e);
    std::vector<std::string> said;
    for (const ev& e : got)
        said.push_back(std::to_string(e.what) + " " + e.path + " " + e.host_path + e.left);
    EXPECT_EQ(said, (std::vector<std::string>{
                        std::to_string(ev::cleared) + " \\CLAIMED ",
                        std::to_string(ev::cleared) + " \\INSIDE ",
                        std::to_string(ev::cleared) + " \\EMPTY ",
                        std::to_string(ev::not_cleared) + " \\CLAIMLNK ",
                        std::to_string(ev::not_private) + " \\THEIRS ",
                        std::to_string(ev::dropped) +
                            " C:\\MAILOUT\\B0004.ZIP C:\\MAILOUT\\KVOXNEW.$$$\\B0004.ZIP",
                        std::to_string(ev::restored) + " C:\\MAILOUT\\B0005.ZIP ",
                        std::to_string(ev::cleared) + " C:\\MAILOUT\\KVOXNEW.$$$\\.kvzip-Ab12Cd ",
                        std::to_string(ev::restored) + " C:\\MAILOUT\\B0001.ZIP ",
                        // Other mail under the name: it waits in the private place.
                        std::to_string(ev::name_taken) + " C:\\MAILOUT\\B0002.ZIP " +
                            at("MAILOUT/KVOXNEW.$$$/.kvkeep.B0002.ZIP"),
                        std::to_string(ev::restored) + " C:\\MAILOUT\\B0003.ZIP ",
                        std::to_string(ev::cleared) + " C:\\MAILOUT\\.kvzip-Ab12Cd ",
                    }));
    // The rule is asked only where a bag stands under the name.
    EXPECT_EQ(asked, (std::vector<std::string>{
                         "C:\\MAILOUT\\KVOXNEW.$$$\\B0004.ZIP in C:\\MAILOUT\\B0004.ZIP",
                         "C:\\MAILOUT\\.kvkeep.B0002.ZIP in C:\\MAILOUT\\B0002.ZIP"}));
    EXPECT_EQ(kvtest::read_file(at("MAILOUT/B0001.ZIP")), "kept one");
    EXPECT_EQ(kvtest::read_file(at("MAILOUT/B0002.ZIP")), "new mail");
    EXPECT_EQ(kvtest::read_file(at("MAILOUT/KVOXNEW.$$$/.kvkeep.B0002.ZIP")), "kept two");
    EXPECT_EQ(kvtest::read_file(at("MAILOUT/B0003.ZIP")), "made, taken back");
    EXPECT_EQ(kvtest::read_file(at("MAILOUT/B0004.ZIP")), "same mail, other bytes");
    EXPECT_EQ(kvtest::read_file(at("MAILOUT/B0005.ZIP")), "lone");
    EXPECT_EQ(kvtest::read_file(at("MAILOUT/.other")), "not ours");
    EXPECT_FALSE(there("MAILOUT/.kvzip-Ab12Cd"));
    EXPECT_EQ(kvtest::list_dir(at("MAILOUT/KVOXNEW.$$$")),
              std::vector<std::string>{".kvkeep.B0002.ZIP"});
    EXPECT_FALSE(there("CLAIMED") || there(".kvwork.CLAIMED"));
    EXPECT_EQ(kvtest::read_file(at("outside.txt")), "keep me");
    EXPECT_FALSE(there("INSIDE") || there("EMPTY"));
    EXPECT_EQ(kvtest::read_file(at("FULL/A.PKT")), "somebody's");
    EXPECT_TRUE(fs::is_symlink(at("CLAIMLNK")) && there(".kvwork.CLAIMLNK"));
    EXPECT_TRUE(there("THEIRS") && there(".kvwork.THEIRS"));
}

}  // namespace
