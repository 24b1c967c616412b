// The whole-bag header check over bytes: what real packers write, headers
// that disagree, methods, data descriptors, zip64, and damaged bags; read
// with first reads of several sizes, so that what lies beyond the first is
// fetched too, and held against the model the property test and the fuzz
// target use.
#include <gtest/gtest.h>

#include <functional>

#include "bag_model.h"
#include "bagcheck.h"
#include "reading_bags.h"
#include "testutil.h"

using namespace kvtest;

namespace {

// One entry of a bag made byte by byte.
struct entry {
    std::string name = "0001.PKT";
    std::string data = "packet";
    int method = 0;
    int local_version = 10, central_version = 10;
    unsigned flags = 0;         // both headers; bit 3 writes a data descriptor
    bool zip64_offset = false;  // the central offset saturated, the real one in a zip64 field
    bool listed = true;         // in the central directory
};

// Those entries as the support layer's raw bag: the CRC field 0 (not looked
// at here), no times, no attributes, made by 2.0.
std::string handmade(const std::vector<entry>& entries, const std::string& comment = "") {
    std::vector<raw_entry> raw;
    for (const entry& e : entries) {
        raw_entry r = stored_entry(e.name, e.data);
        r.method = static_cast<std::uint16_t>(e.method);
        r.local_needed = e.local_version;
        r.needed = static_cast<std::uint16_t>(e.central_version);
        r.flags = static_cast<std::uint16_t>(e.flags);
        r.descriptor = e.flags & 8;
        r.local_size = false;
        r.made_by = 20;
        r.attr = 0;
        r.time = r.date = 0;
        r.crc = 0;
        r.listed = e.listed;
        r.zip64_offset = e.zip64_offset;
        raw.push_back(r);
    }
    raw_layout layout;
    layout.comment = comment;
    return raw_bag(raw, layout);
}

std::string compressible(int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += "Message " + std::to_string(i % 7) + " to All\r\n";
    return t;
}

// libarchive's store mode: 1.0 in every header, with data descriptors.
std::string bsdtar_stored() {
    temp_dir t;
    write_file(t.path + "/0001.PKT", compressible(5));
    run_info_zip({"/usr/bin/bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf",
                  t.path + "/BAG.ZIP", "0001.PKT"},
                 base_env(), t.path);
    return read_file(t.path + "/BAG.ZIP");
}

std::string stored_two() {
    return bag_bytes({{"0001.PKT", compressible(5)}, {"0002.PKT", compressible(9)}}, {"-0"});
}

// Bags as packers from elsewhere write them, byte by byte: one deflated
// entry, changed by `change`, in a bag laid out as `layout` says.
const std::string foreign_text = "Area NETMAIL, a line to deflate, a line to deflate\r\n";

std::string foreign(const std::function<void(raw_entry&)>& change, const raw_layout& layout = {}) {
    raw_entry e = stored_entry("A.TXT", foreign_text);
    e.method = 8;
    e.packed = deflate_literals(foreign_text);
    change(e);
    return raw_bag({e}, layout);
}

void no_change(raw_entry&) {}

raw_layout zip64_end() {
    raw_layout l;
    l.zip64 = true;
    return l;
}

// A "UT" block of length 0, then a block whose length runs far past the
// field.
const std::string ut_then_overrun = extra_block(0x5455, "") + std::string("ux\xff\x7f", 4) + "1234";

// The bag with the zip64 end record's field at `at` (from its signature)
// set to v, or its plain end record's at `at` when `plain`.
std::string zip64_patched(std::size_t at, std::uint64_t v, bool plain = false) {
    std::string b = foreign(no_change, zip64_end());
    const std::size_t rec = plain ? b.rfind("PK\5\6") : b.rfind("PK\6\6");
    if (plain) {
        set_le(b, rec + at, v, 2);
    } else {
        set_le(b, rec + at, v, 4);
    }
    return b;
}

struct bag_case {
    const char* name;
    std::function<std::string()> make;
    bag::kind what;
    int needs;  // for a whole bag
    int first;  // the first local header's byte, -1 when not a ZIP bag
};

std::string many_entries() {
    std::vector<entry> e(3000);
    for (std::size_t i = 0; i < e.size(); ++i) {
        e[i].name = "F" + std::to_string(i) + ".PKT";
        e[i].data = std::string(40, static_cast<char>('a' + i % 26));
    }
    e.back().method = 8;  // the last entry says 1.0 but is deflated
    return handmade(e);
}

// The bag with its end record's field at `at` set to v (16 bits).
std::string end_field(std::string b, std::size_t at, std::uint64_t v) {
    set_le(b, b.rfind("PK\5\6") + at, v, 2);
    return b;
}

std::string three() { return raw_bag(three_packets()); }

const bag_case cases[] = {
    // Headers that agree: the value is their byte.
    {"StoredAgreeing", [] { return stored_two(); }, bag::kind::whole, 10, 10},
    {"StoredAllSayingZero", [] { return with_versions(stored_two(), 0); }, bag::kind::whole, 0, 0},
    {"StoredAllSaying19", [] { return with_versions(stored_two(), 19); }, bag::kind::whole, 19, 19},
    {"DeflatedAgreeing",
     [] {
         return bag_bytes({{"0001.PKT", compressible(40)}}, {"-9"});
     },
     bag::kind::whole, 20, 20},
    // What real packers write.
    {"InfoZipStoresAFirstFileAndDeflatesTheRest",
     [] {
         return bag_bytes({{"0001.PKT", "x"}, {"0002.PKT", compressible(40)}}, {"-9"});
     },
     bag::kind::whole, 20, 10},
    {"DeflatedEntriesSaying10",
     [] {
         return with_versions(bag_bytes({{"0001.PKT", compressible(40)}}, {"-9"}), 10);
     },
     bag::kind::whole, 20, 10},
    {"LibarchiveStoreMode", bsdtar_stored, bag::kind::whole, 20, 10},
    {"StoredWithDataDescriptorsSaying10",
     [] {
         return handmade({entry{.flags = 8}, entry{.name = "0002.PKT", .flags = 8}});
     },
     bag::kind::whole, 20, 10},
    {"FirstLocalHeader10CentralDirectory20",
     [] { return handmade({entry{.central_version = 20}}); }, bag::kind::whole, 20, 10},
    {"SecondLocalHeader20",
     [] {
         return handmade({entry{}, entry{.name = "B", .local_version = 20}});
     },
     bag::kind::whole, 20, 10},
    {"Zip64InfoZip",
     [] {
         return bag_bytes({{"0001.PKT", compressible(5)}}, {"-0", "-fz"});
     },
     bag::kind::whole, 45, 45},
    {"Zip64ExtraFieldWithTheOffset", [] { return handmade({entry{.zip64_offset = true}}); },
     bag::kind::whole, 45, 10},
    {"Bzip2InfoZip",
     [] {
         return bag_bytes({{"0001.PKT", compressible(40)}}, {"-Z", "bzip2"});
     },
     bag::kind::whole, 46, 46},
    {"ArchiveComment", [] { return handmade({entry{}}, "Mail for 2:283/1, sent 1994"); },
     bag::kind::whole, 10, 10},
    // Bytes after the end record, as an XMODEM transfer pads a file.
    {"PaddingAfterTheEndRecord", [] { return stored_two() + std::string(37, '\x1a'); },
     bag::kind::whole, 10, 10},
    {"CentralDirectoryBeyondTheFirstRead", many_entries, bag::kind::whole, 20, 10},
    // Methods by patched bytes, in headers saying 1.0.
    {"MethodShrunk", [] { return handmade({entry{.method = 1}}); }, bag::kind::whole, 10, 10},
    {"MethodImploded", [] { return handmade({entry{.method = 6}}); }, bag::kind::whole, 10, 10},
    {"MethodDeflate64", [] { return handmade({entry{.method = 9}}); }, bag::kind::whole, 21, 10},
    {"MethodBzip2", [] { return handmade({entry{.method = 12}}); }, bag::kind::whole, 46, 10},
    {"MethodLzma", [] { return handmade({entry{.method = 14}}); }, bag::kind::whole, 63, 10},
    {"MethodPpmd", [] { return handmade({entry{.method = 98}}); }, bag::kind::whole, 63, 10},
    {"MethodUnknown", [] { return handmade({entry{.method = 77}}); }, bag::kind::whole, 20, 10},
    // From elsewhere: what only looks like a zip64 locator before the end
    // record is the end of the last central entry.
    {"LocatorSignatureInAnEntryComment",
     [] {
         return foreign(
             [](raw_entry& e) { e.comment = std::string("PK\6\7") + std::string(16, '\0'); });
     },
     bag::kind::whole, 20, 10},
    {"LocatorSignatureInAName",
     [] {
         raw_entry e = stored_entry(std::string("PK\6\7") + std::string(16, '\0'), "packet");
         return raw_bag({e});
     },
     bag::kind::whole, 10, 10},
    // One disk, disk 0, but what it points at is no zip64 end record.
    {"LocatorPointingAtALocalHeader",
     [] {
         return foreign([](raw_entry& e) {
             e.comment = std::string("PK\6\7") + std::string(12, '\0') + std::string("\1\0\0\0", 4);
         });
     },
     bag::kind::whole, 20, 10},
    {"TrueZip64EndRecords", [] { return foreign(no_change, zip64_end()); }, bag::kind::whole, 45,
     10},
    // A locator of no disks is none: the end record's saturated fields then
    // point nowhere.
    {"LocatorOfNoDisks",
     [] {
         std::string b = foreign(no_change, zip64_end());
         set_le(b, b.rfind("PK\6\7") + 16, 0, 4);
         return b;
     },
     bag::kind::damaged, 0, 10},
    // A bag from a packer that spans, fitting in one piece: it opens with
    // the spanning marker, its offsets counting it.
    {"InfoZipSpanningMarker",
     [] {
         return bag_bytes({{"0001.PKT", compressible(5)}}, {"-0", "-s", "1m"});
     },
     bag::kind::whole, 10, 10},
    {"TemporarySpanningMarker",
     [] {
         raw_layout l;
         l.prefix = "PK00";
         return raw_bag({stored_entry("0001.PKT", "x")}, l);
     },
     bag::kind::whole, 10, 10},
    // Extra fields that cannot be walked are ignored.
    {"CentralExtraFieldRunningPastItsEnd",
     [] { return foreign([](raw_entry& e) { e.extra = ut_then_overrun; }); }, bag::kind::whole, 20,
     10},
    {"CentralExtraFieldOfGarbage",
     [] { return foreign([](raw_entry& e) { e.extra = "\xde\xad\xbe\xef garbage"; }); },
     bag::kind::whole, 20, 10},
    {"LocalExtraFieldRunningPastItsEnd",
     [] { return foreign([](raw_entry& e) { e.local_extra = ut_then_overrun; }); },
     bag::kind::whole, 20, 10},
    {"DataDescriptorWithPartialLocalSizes",
     [] { return foreign([](raw_entry& e) { e.descriptor = true; }); }, bag::kind::whole, 20, 10},
    {"StoredWithADataDescriptorAndPartialLocalSizes",
     [] {
         raw_entry e = stored_entry("A.TXT", foreign_text);
         e.descriptor = true;
         return raw_bag({e});
     },
     bag::kind::whole, 20, 10},
    {"WinZipAes",
     [] {
         return foreign([](raw_entry& e) {
             e.method = 99;
             e.flags = 1;
             e.extra = e.local_extra = extra_block(0x9901, std::string("\2\0AE\3\x08\0", 7));
         });
     },
     bag::kind::whole, 20, 10},
    // Damaged bags.
    {"Zip64SizeHiddenByAnExtraFieldThatCannotBeWalked",
     [] {
         return foreign([](raw_entry& e) {
             e.declared = 0xFFFFFFFF;
             e.extra = ut_then_overrun + zip64_field({foreign_text.size()});
         });
     },
     bag::kind::damaged, 0, 10},
    {"SaturatedSizeWithoutZip64Field",
     [] { return foreign([](raw_entry& e) { e.declared = 0xFFFFFFFF; }); }, bag::kind::damaged, 0,
     10},
    {"Zip64FieldShortOfTheSaturatedValues",
     [] {
         return foreign([](raw_entry& e) {
             e.declared = 0xFFFFFFFF;
             e.extra = extra_block(1, "1234");
         });
     },
     bag::kind::damaged, 0, 10},
    {"LocalMethodDeflatedCentralStored",
     [] {
         raw_entry e = stored_entry("A.TXT", foreign_text);
         e.local_method = 8;
         return raw_bag({e});
     },
     bag::kind::damaged, 0, 10},
    {"LocalCrcDiffers",
     [] {
         std::string b = foreign(no_change);
         b[14] ^= 1;
         return b;
     },
     bag::kind::damaged, 0, 10},
    {"LocalSizeDiffers",
     [] {
         std::string b = foreign(no_change);
         b[22] ^= 1;
         return b;
     },
     bag::kind::damaged, 0, 10},
    {"LocalPackedSizeDiffers",
     [] {
         std::string b = foreign(no_change);
         b[18] ^= 1;
         return b;
     },
     bag::kind::damaged, 0, 10},
    {"LocalZip64FieldTwice",
     [] {
         return foreign([](raw_entry& e) {
             e.declared = 0xFFFFFFFF;
             e.extra = zip64_field({foreign_text.size()});
             e.local_extra = e.extra + zip64_field({7});
         });
     },
     bag::kind::damaged, 0, 10},
    {"GapBeforeTheEndRecord",
     [] {
         raw_layout l;
         l.gap = "garbage";
         return foreign(no_change, l);
     },
     bag::kind::damaged, 0, 10},
    {"GapBeforeTheZip64EndRecord",
     [] {
         raw_layout l = zip64_end();
         l.gap = "garbage";
         return foreign(no_change, l);
     },
     bag::kind::damaged, 0, 10},
    {"Zip64EndRecordSizeShortOfTheLocator", [] { return zip64_patched(4, 40); }, bag::kind::damaged,
     0, 10},
    {"Zip64EndRecordOnAnotherDisk", [] { return zip64_patched(16, 1); }, bag::kind::damaged, 0, 10},
    {"Zip64EndRecordCountsDiffer", [] { return zip64_patched(32, 2); }, bag::kind::damaged, 0, 10},
    {"Zip64EndRecordAndEndRecordDisagree", [] { return zip64_patched(10, 2, true); },
     bag::kind::damaged, 0, 10},
    {"NoEndRecord",
     [] {
         std::string b = stored_two();
         return b.substr(0, b.size() - 22);
     },
     bag::kind::damaged, 0, 10},
    {"Truncated",
     [] {
         std::string b = stored_two();
         return b.substr(0, b.size() / 2);
     },
     bag::kind::damaged, 0, 10},
    {"OnlyALocalHeader", [] { return std::string("PK\3\4\x14"); }, bag::kind::damaged, 0, 20},
    {"CentralDirectoryOutsideTheFile",
     [] {
         std::string b = stored_two();
         set_le(b, b.size() - 6, b.size() + 100, 4);
         return b;
     },
     bag::kind::damaged, 0, 10},
    {"CentralDirectoryPointingElsewhere",
     [] {
         std::string b = stored_two();
         set_le(b, b.size() - 6, 1, 4);
         return b;
     },
     bag::kind::damaged, 0, 10},
    {"EntryPointingAtAnotherEntrysHeader",
     [] {
         std::string b = stored_two();
         const std::size_t second = central_start(b) + 46 + 8;  // past the first record
         set_le(b, second + 42, 0, 4);
         return b;
     },
     bag::kind::damaged, 0, 10},
    {"EntryPointingOutsideTheFile",
     [] {
         std::string b = stored_two();
         set_le(b, central_start(b) + 42, 1u << 30, 4);
         return b;
     },
     bag::kind::damaged, 0, 10},
    {"DataRunningIntoTheCentralDirectory",
     [] {
         std::string b = stored_two();
         set_le(b, central_start(b) + 20, 100000, 4);
         return b;
     },
     bag::kind::damaged, 0, 10},
    {"FirstHeaderNotInTheDirectory",
     [] {
         return handmade({entry{.listed = false}, entry{.name = "0002.PKT"}});
     },
     bag::kind::damaged, 0, 10},
    {"NoEntries", [] { return handmade({entry{.listed = false}}); }, bag::kind::damaged, 0, 10},
    // A marker whose offsets do not count it: offsets are read as they
    // stand.
    {"SpanningMarkerNotCounted", [] { return "PK00" + stored_two(); }, bag::kind::damaged, 0, 10},
    // Every record of the directory is counted, and both counts of the end
    // record (and of the zip64 one) must say as many.
    {"CountsLow", [] { return with_counts(three(), 2, 2); }, bag::kind::damaged, 0, 10},
    {"TotalCountLow", [] { return end_field(three(), 10, 2); }, bag::kind::damaged, 0, 10},
    {"ThisDiskCountLow", [] { return end_field(three(), 8, 2); }, bag::kind::damaged, 0, 10},
    {"CountsHigh", [] { return with_counts(three(), 4, 4); }, bag::kind::damaged, 0, 10},
    {"Zip64CountsLow",
     [] {
         std::string b = raw_bag(three_packets(), zip64_end());
         const std::size_t rec = b.rfind("PK\6\6");
         set_le(b, rec + 24, 2, 8);
         set_le(b, rec + 32, 2, 8);
         return b;
     },
     bag::kind::damaged, 0, 10},
    {"InfoZipCountPatched",
     [] {
         return with_counts(bag_bytes({{"0001.PKT", "x"},
                                       {"0002.PKT", compressible(40)},
                                       {"0003.PKT", compressible(41)}},
                                      {"-9"}),
                            2, 2);
     },
     bag::kind::damaged, 0, 10},
    {"CountWrappedPast65535", [] { return wrapped_count_bag(65537); }, bag::kind::damaged, 0, 10},
    // One end record that makes sense: the last signature.
    {"SecondEndRecordGivingAnotherDirectory", [] { return second_end_record_bag(three_packets()); },
     bag::kind::damaged, 0, 10},
    {"EndRecordCopiedIntoTheComment",
     [] {
         const std::string b = stored_two();
         return handmade({entry{}, entry{.name = "0002.PKT"}}, b.substr(b.size() - 22));
     },
     bag::kind::damaged, 0, 10},
    {"EndRecordSignatureInTheComment",
     [] {
         return handmade({entry{}}, std::string("PK\5\6") + std::string(16, 'x') + "\xff\xff tail");
     },
     bag::kind::damaged, 0, 10},
    {"CommentRunningPastTheEnd",
     [] {
         std::string b = stored_two();
         set_le(b, b.size() - 2, 10, 2);
         return b;
     },
     bag::kind::damaged, 0, 10},
    // One piece: every disk number 0, and the two counts one.
    {"EndRecordOnAnotherDisk", [] { return end_field(stored_two(), 4, 1); }, bag::kind::damaged, 0,
     10},
    {"DirectoryOnAnotherDisk", [] { return end_field(stored_two(), 6, 1); }, bag::kind::damaged, 0,
     10},
    {"EntryOnAnotherDisk",
     [] {
         std::string b = stored_two();
         set_le(b, central_start(b) + 34, 1, 2);
         return b;
     },
     bag::kind::damaged, 0, 10},
    {"Zip64ThisDiskCountNotSaturated", [] { return zip64_patched(8, 1, true); }, bag::kind::damaged,
     0, 10},
    // Flags as 7-Zip holds them: the same in both headers, but for
    // deflate's options.
    {"LocalFlagsDiffer",
     [] {
         raw_entry e = stored_entry("0001.PKT", "packet");
         e.local_flags = 0x0002;
         return raw_bag({e});
     },
     bag::kind::damaged, 0, 10},
    {"DeflateOptionsDiffer", [] { return foreign([](raw_entry& e) { e.local_flags = 0x0002; }); },
     bag::kind::whole, 20, 10},
    // Local against central, whatever the central record's bit 3 says.
    {"CutShortByTheDirectory", cut_by_the_directory_bag, bag::kind::damaged, 0, 10},
    {"DescriptorInTheCentralRecordOnly", central_only_descriptor_bag, bag::kind::damaged, 0, 10},
    {"EncryptedInTheLocalHeaderOnly",
     [] {
         raw_entry e = stored_entry("0001.PKT", "packet");
         e.local_flags = 1;
         return raw_bag({e});
     },
     bag::kind::damaged, 0, 10},
    {"Utf8NameInTheCentralRecordOnly",
     [] {
         raw_entry e = stored_entry("0001.PKT", "packet");
         e.flags = 0x800;
         e.local_flags = 0;
         return raw_bag({e});
     },
     bag::kind::damaged, 0, 10},
    {"DescriptorGivingOtherSizes",
     [] {
         std::string b = raw_bag({[] {
             raw_entry e = stored_entry("A.TXT", foreign_text);
             e.descriptor = true;
             return e;
         }()});
         set_le(b, central_start(b) - 4, 3, 4);  // the descriptor's size
         return b;
     },
     bag::kind::damaged, 0, 10},
    {"DescriptorWithoutSignature",
     [] {
         raw_entry e = stored_entry("A.TXT", foreign_text);
         e.descriptor = true;
         std::string b = raw_bag({e});
         const std::size_t at = b.find("PK\7\x08");
         b.erase(at, 4);
         set_le(b, b.size() - 6, at + 12, 4);
         return b;
     },
     bag::kind::whole, 20, 10},
    // Positions: no entry shares a byte with another.
    {"OverlappingEntries", overlapping_bag, bag::kind::damaged, 0, 10},
    {"TwoRecordsOfOneEntry",
     [] {
         std::string b = raw_bag({stored_entry("0001.PKT", "packet")});
         const std::size_t c = central_start(b), n = b.size() - 22 - c;
         b.insert(c + n, b.substr(c, n));
         set_le(b, b.size() - 12, 2, 2);
         set_le(b, b.size() - 14, 2, 2);
         set_le(b, b.size() - 10, 2 * n, 4);
         return b;
     },
     bag::kind::damaged, 0, 10},
    // Names: a Unicode Path field naming the header's name, or another.
    {"UnicodePathOfTheSameName",
     [] { return foreign([](raw_entry& e) { e.extra = unicode_path("A.TXT", "A.TXT"); }); },
     bag::kind::whole, 20, 10},
    {"UnicodePathNamingAnother",
     [] { return foreign([](raw_entry& e) { e.extra = unicode_path("A.TXT", "0009.PKT"); }); },
     bag::kind::damaged, 0, 10},
    {"LocalUnicodePathNamingAnother",
     [] {
         return foreign([](raw_entry& e) { e.local_extra = unicode_path("A.TXT", "0009.PKT"); });
     },
     bag::kind::damaged, 0, 10},
    // Not ZIP bags at all.
    {"Text", [] { return std::string("A text file named like a bag\r\n"); }, bag::kind::not_zip, 0,
     -1},
    {"FourBytes", [] { return std::string("PK\3\4"); }, bag::kind::not_zip, 0, -1},
    // A self-extractor's stub before the bag; a marker before no local
    // header.
    {"Stub", [] { return "MZ, a self-extractor's stub" + stored_two(); }, bag::kind::not_zip, 0,
     -1},
    {"SpanningMarkerBeforeAnEndRecord",
     [] { return std::string("PK\x07\x08PK\x05\x06", 8) + std::string(18, '\0'); },
     bag::kind::not_zip, 0, -1},
};

void PrintTo(const bag_case& c, std::ostream* os) { *os << c.name; }

class WholeBag : public ::testing::TestWithParam<bag_case> {};

TEST_P(WholeBag, IsJudgedByAllOfItsHeadersWhateverTheFirstReadHolds) {
    const bag_case& c = GetParam();
    const std::string b = c.make();
    const auto* data = reinterpret_cast<const unsigned char*>(b.data());
    for (std::size_t head : {std::size_t{5}, std::size_t{64}, bag::head_size}) {
        bag::memory_source src(data, b.size());
        const bag::verdict v = bag::judge(src, head);
        EXPECT_EQ(v.what, c.what) << "first read " << head;
        EXPECT_EQ(v.first, c.first) << "first read " << head;
        if (c.what == bag::kind::whole) {
            EXPECT_EQ(v.needs, c.needs) << "first read " << head;
        }
    }
    const int model = c.what == bag::kind::whole     ? c.needs
                      : c.what == bag::kind::damaged ? kvmodel::damaged
                                                     : kvmodel::not_zip;
    EXPECT_EQ(kvmodel::model_needs(b), model);
}

INSTANTIATE_TEST_SUITE_P(Bags, WholeBag, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A file whose reads go wrong: the first read may come back short although
// the file goes on, and reads past `fail_from` fail.
class awkward_file : public bag::source {
public:
    awkward_file(std::string bytes, std::size_t first_short, std::size_t fail_from)
        : b_(std::move(bytes)), short_(first_short), fail_(fail_from) {}
    long read_at(std::uint64_t off, unsigned char* buf, std::size_t n) override {
        if (off + n > fail_) return -1;
        if (reads_++ == 0 && short_ < n) n = short_;
        bag::memory_source m(reinterpret_cast<const unsigned char*>(b_.data()), b_.size());
        return m.read_at(off, buf, n);
    }
    long long size() override { return static_cast<long long>(b_.size()); }

private:
    std::string b_;
    std::size_t short_, fail_;
    int reads_ = 0;
};

TEST(WholeBagReads, AShortFirstReadOfALongerFileIsNotTakenForItsEnd) {
    awkward_file f(handmade({entry{.central_version = 20}}), 12, SIZE_MAX);
    const bag::verdict v = bag::judge(f);
    EXPECT_EQ(v.what, bag::kind::whole);
    EXPECT_EQ(v.needs, 20);
}

TEST(WholeBagReads, AFailedReadIsAReadFailureNotADamagedBag) {
    const std::string b = many_entries();
    awkward_file f(b, SIZE_MAX, b.size() - 10);  // the end records cannot be read
    EXPECT_EQ(bag::judge(f).what, bag::kind::unreadable);
    awkward_file g(b, SIZE_MAX, 0);
    EXPECT_EQ(bag::judge(g).what, bag::kind::unreadable);
}

}  // namespace

namespace {

// The entries of a bag Info-ZIP zip wrote, as our reader lists them, held
// against the tests' own header reader; a bag that is not whole lists none.
TEST(BagEntries, ListsEveryEntryAsTheCentralDirectoryGivesIt) {
    const std::string b =
        bag_bytes({{"0001.PKT", std::string(3000, 'a')}, {"B.TXT", "hello"}}, {"-9"});
    std::vector<zip_header> want;
    ASSERT_EQ(read_headers(b, want), "");
    bag::memory_source src(reinterpret_cast<const unsigned char*>(b.data()), b.size());
    std::vector<bag::entry> got;
    ASSERT_EQ(bag::read_entries(src, got).what, bag::kind::whole);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].method, static_cast<int>(want[i].method));
        EXPECT_EQ(got[i].crc, want[i].crc);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].packed, want[i].packed);
        EXPECT_EQ(got[i].header, want[i].offset);
        EXPECT_EQ(got[i].external, want[i].attributes);
        EXPECT_EQ(got[i].made_by, want[i].made_by);
        EXPECT_EQ(got[i].dos_time, want[i].time);
        EXPECT_EQ(got[i].dos_date, want[i].date);
        EXPECT_FALSE(got[i].bad_extra);
        // The data follows the local header's name and extra field.
        const std::size_t at = got[i].header;
        const std::size_t local = 30 + get_le(b, at + 26, 2) + get_le(b, at + 28, 2);
        EXPECT_EQ(got[i].data, at + local);
    }
    const std::string cut = b.substr(0, b.size() - 30);
    bag::memory_source damaged(reinterpret_cast<const unsigned char*>(cut.data()), cut.size());
    EXPECT_EQ(bag::read_entries(damaged, got).what, bag::kind::damaged);
    EXPECT_TRUE(got.empty());
}

// An extra field that cannot be walked to its end, in either header, marks
// its entry; the entry is read all the same.
TEST(BagEntries, MarkAnEntryWhoseExtraFieldCannotBeWalked) {
    const struct {
        const char* what;
        std::function<void(raw_entry&)> change;
        bool bad;
    } cases[] = {
        {"central, running past its end", [](raw_entry& e) { e.extra = ut_then_overrun; }, true},
        {"central, garbage", [](raw_entry& e) { e.extra = "\xde\xad\xbe\xef garbage"; }, true},
        {"central, a byte left over", [](raw_entry& e) { e.extra = extra_block(0x5455, "") + "x"; },
         true},
        {"local, running past its end", [](raw_entry& e) { e.local_extra = ut_then_overrun; },
         true},
        {"both sound", [](raw_entry& e) { e.extra = e.local_extra = extra_block(0x5455, "12345"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string b = foreign(c.change);
        bag::memory_source src(reinterpret_cast<const unsigned char*>(b.data()), b.size());
        std::vector<bag::entry> got;
        ASSERT_EQ(bag::read_entries(src, got).what, bag::kind::whole);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bad_extra, c.bad);
        EXPECT_EQ(got[0].size, foreign_text.size());
        EXPECT_EQ(got[0].name, "A.TXT");
    }
}

}  // namespace
