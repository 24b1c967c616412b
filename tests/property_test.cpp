// Generated mail directories under random tool faults and interrupted runs.
//
// Each case makes a mail directory of B and G bags nested three deep (version
// bytes 0 to 63, patched into the headers of stored bags where Info-ZIP
// cannot make that version: into all of them, or into the first local
// header alone), of files that only look like bags (text, empty, short, a
// ZIP header on junk, a bag cut in half: the last two damaged), of
// read-only bags and of names in every DOS spelling
// and case, two of them sometimes equal but for case.  A first run meets
// packer and unpacker faults at random calls, and is now and then killed
// outright; a second run with the real tools must put everything right.
//
// What must hold, from a model of the run worked out beside it:
//  - every file inside every bag, through every level, keeps its bytes;
//    a bag changes only into a new bag of version 1.0 of the same files;
//  - after a run that met no fault, exactly the bags that can be converted
//    are, and the ERROR lines are exactly the ones the model expects, on the
//    console and in the log;
//  - every fault that fired is reported for its bag, and the status says so
//    (137 for a killed run);
//  - nothing is left in MAILOUT, and no work directory stays unless its
//    "Unable to remove" was reported.
//
// Seeded: a failing case prints its seed; KVOX_PROPERTY_SEED=N (with
// KVOX_PROPERTY_CASES=M) runs cases N..N+M-1 alone in PropertyReplay.Seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "bag_model.h"
#include "testutil.h"

using namespace kvtest;

namespace {

constexpr int shards = 8;
constexpr int cases_per_shard = 40;
constexpr unsigned base_seed = 1994;

// ------------------------------------------------------------- DOS names

const std::string dos_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'()-@^_`{}~";

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string upper(std::string s) {
    for (char& c : s) c = upper(c);
    return s;
}

bool valid_dos_name(const std::string& name) {
    const auto dot = name.find('.');
    const std::string base = name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    auto ok = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(),
                           [](char c) { return dos_chars.find(upper(c)) != std::string::npos; });
    };
    return !base.empty() && base.size() <= 8 && ext.size() <= 3 &&
           (dot == std::string::npos || !ext.empty()) && ok(base) && ok(ext);
}

// A directory search's order: by name ignoring case, then by the bytes.
bool dos_less(const std::string& a, const std::string& b) {
    const std::string ua = upper(a), ub = upper(b);
    return ua != ub ? ua < ub : a < b;
}

// ------------------------------------------------------------- the mail

struct node {
    std::string name;
    std::string bytes;
    bool bag = false;        // a ZIP archive unzip reads
    bool refused = false;    // holds an entry kvunzip refuses
    bool read_only = false;  // no owner write permission
    bool converted = false;  // (expectations only) a new bag of the kids
    std::vector<node> kids;  // a bag's files
};

// Where a file stands decides what the run does with it.
enum class role { none, b, g1, g2 };

role role_of(int level, const std::string& name) {
    if (!valid_dos_name(name)) return role::none;
    const char c = upper(name[0]);
    if (level == 0) {
        if (name.size() < 2 || name[1] != '0') return role::none;  // b0*.*, g0*.*
        return c == 'B' ? role::b : c == 'G' ? role::g1 : role::none;
    }
    if (c == 'B') return role::b;                               // b*.*
    return c == 'G' && level == 1 ? role::g2 : role::none;      // g*.*, two deep
}

int kid_level(role r) { return r == role::g1 ? 1 : r == role::g2 ? 2 : -1; }

role kid_role(role parent, const std::string& name) {
    const int level = kid_level(parent);
    return level < 0 ? role::none : role_of(level, name);
}

const char* work_of(role r) {
    return r == role::b ? "\\KVOXWRK.$$$" : r == role::g1 ? "\\KVOXWRK.$2$" : "\\KVOXWRK.$3$";
}

// What a file needs as a whole bag (bag_model.h): -1 when it is no ZIP bag,
// kvmodel::damaged for a damaged one.
int header_version(const std::string& b) {
    const int v = kvmodel::model_needs(b);
    return v == kvmodel::not_zip ? -1 : v;
}

bool attempted(role r, const std::string& bytes) {
    const int v = header_version(bytes);
    if (r == role::b) return v >= 20;
    return (r == role::g1 || r == role::g2) && v > 0;
}

std::string describe(const node& n, int depth = 0) {
    std::ostringstream s;
    s << std::string(depth * 2, ' ') << n.name << "  ";
    if (n.bag)
        s << "bag v" << header_version(n.bytes);
    else
        s << "file " << n.bytes.size() << " bytes, header " << header_version(n.bytes);
    if (n.refused) s << " refused";
    if (n.read_only) s << " read-only";
    s << "\n";
    for (const node& k : n.kids) s << describe(k, depth + 1);
    return s.str();
}

// ------------------------------------------------------------- making it

class generator {
public:
    explicit generator(unsigned seed) : rng_(seed) {}

    std::vector<node> mail() {
        std::vector<node> top;
        const int n = pick(1, 7);
        for (int i = 0; i < n || top.empty(); ++i) {
            const int k = pick(0, 99);
            if (k < 35) top.push_back(bag_node(name_with("B0", 6), 1));
            else if (k < 60) top.push_back(g_bag(name_with("G0", 6), 1));
            else if (k < 75) top.push_back(lookalike(name_with(chance(50) ? "B0" : "G0", 6)));
            else if (k < 88) top.push_back(other_file(other_name()));
            else if (k < 93) top.push_back(other_file(chance(50) ? "b0001longname.zip" : "G0000001.MAILBAG"));
            else if (!top.empty()) top.push_back(twin_of(top[pick(0, static_cast<int>(top.size()) - 1)]));
        }
        unique(top);
        for (node& t : top)
            if (chance(10)) t.read_only = true;
        return top;
    }

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(0, 99) < percent; }

private:
    std::mt19937 rng_;

    char any_char() {
        char c = dos_chars[pick(0, static_cast<int>(dos_chars.size()) - 1)];
        return chance(50) ? lower(c) : c;
    }
    std::string chars(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += any_char();
        return s;
    }
    std::string spell(const std::string& s) {
        std::string out;
        for (char c : s) out += chance(50) ? lower(c) : upper(c);
        return out;
    }
    // A valid 8.3 name beginning with `prefix` in some case.
    std::string name_with(const std::string& prefix, int room) {
        std::string name = spell(prefix) + chars(pick(0, room));
        if (chance(80)) name += "." + chars(pick(1, 3));
        return name;
    }
    std::string other_name() {
        for (;;) {
            std::string name = chars(pick(1, 8)) + (chance(70) ? "." + chars(pick(1, 3)) : "");
            if (role_of(0, name) == role::none) return name;
        }
    }
    std::string content() {
        switch (pick(0, 3)) {
        case 0: return "";
        case 1: {
            std::string b(static_cast<std::size_t>(pick(1, 3000)), '\0');
            for (char& c : b) c = static_cast<char>(pick(0, 255));
            return b;
        }
        default: {
            std::string t;
            const int lines = pick(1, 80);
            for (int i = 0; i < lines; ++i) t += "Msg " + std::to_string(pick(0, 99999)) + " to Sysop\r\n";
            return t;
        }
        }
    }

    // No two files of one name in a directory, nor of names equal but for
    // case unless such twins are wanted.
    void unique(std::vector<node>& files, bool keep_twins = true) {
        std::vector<node> out;
        for (node& f : files) {
            bool clash = false;
            for (const node& o : out)
                clash = clash || o.name == f.name || (!keep_twins && upper(o.name) == upper(f.name));
            if (!clash) out.push_back(std::move(f));
        }
        files = std::move(out);
    }

    node plain(const std::string& name) {
        node n;
        n.name = name;
        n.bytes = content();
        return n;
    }

    // Named like a bag, but not one unzip can read.
    node lookalike(const std::string& name) {
        node n;
        n.name = name;
        switch (pick(0, 4)) {
        case 0: n.bytes = "Just text named like a bag\r\n"; break;
        case 1: n.bytes = ""; break;
        case 2: n.bytes = std::string("PK\3\4", static_cast<std::size_t>(pick(1, 4))); break;
        case 3: {
            n.bytes = std::string("PK\3\4") + static_cast<char>(pick(0, 63));
            const int junk = pick(0, 60);
            for (int i = 0; i < junk; ++i) n.bytes += static_cast<char>(pick(0, 255));
            break;
        }
        default: {
            node whole = bag_node(name, 3);
            n.bytes = whole.bytes.substr(0, whole.bytes.size() / 2);
        }
        }
        return n;
    }

    node other_file(const std::string& name) {
        if (chance(30)) return bag_node(name, 1);
        return plain(name);
    }

    node twin_of(const node& n) {
        node t = n.bag ? (upper(n.name)[0] == 'G' ? g_bag(n.name, 1) : bag_node(n.name, 1)) : plain(n.name);
        std::string other = n.name;
        for (char& c : other) c = c == upper(c) ? lower(c) : upper(c);
        if (other == n.name) other = n.name + "1";  // no letters: no twin, just another file
        t.name = other;
        return t;
    }

    int version() {
        const int k = pick(0, 99);
        if (k < 20) return 10;
        if (k < 50) return 20;
        if (k < 55) return 45;
        if (k < 60) return 46;
        return pick(0, 63);
    }

    // Info-ZIP's way to each version it makes; stored entries for the rest,
    // whose version is then patched in.
    std::vector<std::string> method(int ver) {
        switch (ver) {
        case 10: return {"-0"};
        case 20: return {"-9"};
        case 45: return {"-fz"};
        case 46: return {"-Z", "bzip2"};
        default: return {"-0"};
        }
    }

    void seal(node& n, int ver) {
        n.bag = true;
        std::shuffle(n.kids.begin(), n.kids.end(), rng_);  // the first entry is any of them
        n.bytes = zip_of(n.kids, method(ver));
        if (ver == 10 || ver == 20 || ver == 45 || ver == 46) return;
        // Info-ZIP's unzip refuses an entry whose central header asks for
        // more than 4.6.
        if (ver <= 46 && chance(50))
            n.bytes = with_versions(n.bytes, ver);  // every header says so
        else
            n.bytes[4] = static_cast<char>(ver);  // the first local header alone
    }

    // A B bag: plain files, now and then a bag among them, rarely an entry
    // that kvunzip refuses.
    node bag_node(const std::string& name, int files_max) {
        node n;
        n.name = name;
        const int k = pick(1, std::max(1, files_max + 2));
        for (int i = 0; i < k; ++i) {
            const std::string fname = chars(pick(1, 8)) + (chance(70) ? "." + chars(pick(1, 3)) : "");
            node f = chance(10) ? bag_node(fname, 1) : plain(fname);
            f.read_only = chance(5);
            n.kids.push_back(std::move(f));
        }
        unique(n.kids, false);
        if (chance(5)) refuse(n);
        seal(n, version());
        return n;
    }

    void refuse(node& n) {
        n.refused = true;
        node bad = plain(chance(50) ? "longfilename.txt" : "");
        if (bad.name.empty()) {  // a twin of a kid's name
            bad.name = n.kids[0].name;
            for (char& c : bad.name) c = c == upper(c) ? lower(c) : upper(c);
            if (bad.name == n.kids[0].name) bad.name = "longfilename.txt";
        }
        n.kids.push_back(std::move(bad));
    }

    // A G bag of level 1 or 2; a G bag three deep is made the same way but
    // is an ordinary file to the run.
    node g_bag(const std::string& name, int level) {
        node n;
        n.name = name;
        const int k = pick(1, level == 1 ? 4 : 3);
        for (int i = 0; i < k; ++i) {
            const int c = pick(0, 99);
            node f;
            if (c < 40) f = bag_node(name_with("B", 7), 2);
            else if (c < 60 && level < 3) f = g_bag(name_with("G", 7), level + 1);
            else if (c < 75) f = lookalike(name_with(chance(50) ? "B" : "G", 7));
            else f = plain(other_kid_name());
            f.read_only = chance(5);
            n.kids.push_back(std::move(f));
        }
        unique(n.kids, false);
        if (chance(4)) refuse(n);
        seal(n, version());
        return n;
    }

    std::string other_kid_name() {
        for (;;) {
            std::string name = chars(pick(1, 8)) + (chance(70) ? "." + chars(pick(1, 3)) : "");
            const char c = upper(name[0]);
            if (c != 'B' && c != 'G') return name;
        }
    }

    // The bytes of a bag Info-ZIP's zip makes of the files, in their order,
    // with their modes.
    static std::string zip_of(const std::vector<node>& files, const std::vector<std::string>& opts) {
        temp_dir t;
        make_dirs(t.path + "/in");
        std::vector<std::string> argv{"/usr/bin/zip", "-q", "-j", "-X"};
        argv.insert(argv.end(), opts.begin(), opts.end());
        argv.push_back(t.path + "/BAG.ZIP");
        for (const node& f : files) {
            const std::string p = t.path + "/in/" + f.name;
            write_file(p, f.bytes);
            if (f.read_only) ::chmod(p.c_str(), 0444);
            argv.push_back(p);
        }
        run_result r = run(argv, base_env(), t.path);
        if (r.status != 0) throw std::runtime_error("zip failed: " + r.err);
        return read_file(t.path + "/BAG.ZIP");
    }
};

// ------------------------------------------------------------- the model

// What one run with working tools does: its ERROR lines (without "ERROR:"),
// in order, and the work directories it leaves behind.
struct clean_run {
    std::vector<std::string> errors;
    std::set<std::string> stuck;
};

std::vector<std::size_t> dos_order(const std::vector<node>& files) {
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return dos_less(files[a].name, files[b].name); });
    return order;
}

// The node as a run leaves it.  `twin`: another file of its directory has
// its name but for case, so no new bag can be made under that name.
node expect(const node& n, role r, const std::string& dos, bool twin, clean_run& run) {
    node same = n;
    if (header_version(n.bytes) == kvmodel::damaged) {
        run.errors.push_back(dos + " is damaged");
        return same;
    }
    if (!attempted(r, n.bytes)) return same;
    if (n.read_only) {
        run.errors.push_back(dos + " is read-only");
        return same;
    }
    const std::string work = work_of(r);
    if (run.stuck.count(work)) {
        run.errors.push_back(work + " is not empty");
        return same;
    }
    if (!n.bag || n.refused) {
        run.errors.push_back("Unable to unpack " + dos);
        return same;
    }
    std::vector<node> kids = n.kids;
    if (r != role::b) {
        const std::string inner = work + "\\";
        const std::vector<std::size_t> order = dos_order(n.kids);
        for (std::size_t i : order)
            if (kid_role(r, n.kids[i].name) == role::g2)
                kids[i] = expect(n.kids[i], role::g2, inner + n.kids[i].name, false, run);
        for (std::size_t i : order)
            if (kid_role(r, n.kids[i].name) == role::b)
                kids[i] = expect(n.kids[i], role::b, inner + n.kids[i].name, false, run);
    }
    if (twin) {
        run.errors.push_back("Unable to repack " + dos);
        // The clean-up deletes every file but the read-only ones.
        if (std::any_of(kids.begin(), kids.end(), [](const node& k) { return k.read_only; })) {
            run.errors.push_back("Unable to remove " + work);
            run.stuck.insert(work);
        }
        return same;
    }
    node out;
    out.name = n.name;
    out.bag = true;
    out.converted = true;
    out.kids = std::move(kids);
    return out;
}

bool has_twin(const std::vector<node>& dir, const node& n) {
    return std::any_of(dir.begin(), dir.end(), [&](const node& o) {
        return o.name != n.name && upper(o.name) == upper(n.name);
    });
}

// A whole run over MAILOUT: B bags first, then G bags, each in DOS order.
std::vector<node> expect_mail(const std::vector<node>& top, clean_run& run) {
    std::vector<node> out = top;
    const std::vector<std::size_t> order = dos_order(top);
    for (role r : {role::b, role::g1})
        for (std::size_t i : order)
            if (role_of(0, top[i].name) == r)
                out[i] = expect(top[i], r, "C:\\MAILOUT\\" + top[i].name, has_twin(top, top[i]), run);
    return out;
}

// ------------------------------------------------------------- checking

std::string sum(const std::string& bytes) {
    std::size_t h = std::hash<std::string>{}(bytes);
    std::ostringstream s;
    s << bytes.size() << " bytes #" << std::hex << (h & 0xffffff);
    return s.str();
}

std::optional<files> read_bag(const std::string& bytes) {
    temp_dir t;
    write_file(t.path + "/X.ZIP", bytes);
    try {
        return bag_files(t.path + "/X.ZIP");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> names_of(const std::vector<node>& kids) {
    std::vector<std::string> v;
    for (const node& k : kids) v.push_back(k.name);
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> names_of(const files& f) {
    std::vector<std::string> v;
    for (const auto& [name, bytes] : f) v.push_back(name);
    return v;
}

// After a run that met no fault: each node exactly as the model says.
void check_exact(const std::string& actual, const node& want, const std::string& where) {
    if (!want.converted) {
        EXPECT_TRUE(actual == want.bytes)
            << where << ": " << sum(actual) << ", expected unchanged " << sum(want.bytes);
        return;
    }
    EXPECT_EQ(header_version(actual), 10) << where << " should have been converted";
    std::optional<files> got = read_bag(actual);
    if (!got) {
        ADD_FAILURE() << where << ": not a readable bag";
        return;
    }
    EXPECT_EQ(names_of(*got), names_of(want.kids)) << where;
    for (const node& k : want.kids)
        if (got->count(k.name)) check_exact(got->at(k.name), k, where + "/" + k.name);
}

// After any run: each node as it was, or a new bag of version 1.0 of the
// same files where the node is one the run converts.  Returns the node as
// found, for the model of the next run.
node check_intact(const std::string& actual, const node& was, role r, const std::string& where) {
    if (actual == was.bytes) return was;
    node now = was;
    if (!attempted(r, was.bytes) || !was.bag || was.refused || was.read_only) {
        ADD_FAILURE() << where << " changed (" << sum(was.bytes) << " -> " << sum(actual)
                      << ") though no run converts it";
        return now;
    }
    EXPECT_EQ(header_version(actual), 10) << where << " changed, but not into a 1.0 bag";
    std::optional<files> got = read_bag(actual);
    if (!got) {
        ADD_FAILURE() << where << " changed into something unzip cannot read";
        return now;
    }
    EXPECT_EQ(names_of(*got), names_of(was.kids)) << where << ": not the same files";
    now.bytes = actual;
    now.read_only = false;
    for (node& k : now.kids) {
        if (!got->count(k.name)) continue;
        k = check_intact(got->at(k.name), k, kid_role(r, k.name), where + "/" + k.name);
    }
    return now;
}

// The lines of a log or console text that report an error, without
// "ERROR:".
std::vector<std::string> error_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("ERROR:", 0) == 0) out.push_back(line.substr(6));
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += "  " + l + "\n";
    return s;
}

// ------------------------------------------------------------- faults

// One fake tool for both roles (its name says which).  A plan line
// "<role> <call> <action>" makes that call of that tool misbehave; each
// fault that fires is written to "fired".
const std::string fake_tool = R"(
F=$KVOX_FAULTS
case "$0" in *FAKEZIP) role=zip real=kvzip;; *) role=unzip real=kvunzip;; esac
n=$(( $(cat "$F/$role.count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$F/$role.count"
act=$(sed -n "s/^$role $n //p" "$F/plan")
[ -z "$act" ] && exec $real "$@"
printf '%s %s %s\n' $role "$act" "$2" >> "$F/fired"
h() { p=$(printf '%s' "$1" | sed 's/^[A-Za-z]://; s#\\#/#g'); printf '%s' "$KVOX_DRIVE_C$p"; }
b=$(h "$2")
if [ $role = zip ]; then w=$(h "$3" | sed 's#/[^/]*$##'); else w=$(h "$3"); fi
case "$act" in
  fail) exit 3 ;;
  partial) if [ $role = zip ]; then echo partial > "$b"
           else $real "$@"; for f in "$w"/*; do rm -f "$f"; break; done; fi
           exit 1 ;;
  made_fail) $real "$@"; exit 4 ;;
  leave) $real "$@"; echo junk > "$w/EXTRA.PKT"; if [ $role = zip ]; then exit 0; fi; exit 1 ;;
  leave_hidden) $real "$@"; echo junk > "$w/.junk"; exit 1 ;;
  leave_ro) $real "$@"; echo junk > "$w/EXTRA.PKT"; chmod 444 "$w/EXTRA.PKT"; exit 1 ;;
  garbage_ok) echo garbage > "$b"; rm -f "$w"/*; exit 0 ;;
  killed) kill -9 $$ ;;
  killed_after) $real "$@"; kill -9 $$ ;;
  stop_run) kill -9 $PPID; exit 1 ;;
  stop_run_after) $real "$@"; kill -9 $PPID; exit 0 ;;
  stop_inside) export KVOX_VICTIM=$PPID KVOX_ZIP="$F/zip-dies" KVOX_UNZIP="$F/unzip-dies"
               exec $real "$@" ;;
esac
exit 9
)";

// Info-ZIP's programs as the machine stops while they write: part of the
// output, then the run and our tool with it are killed.
const std::string zip_dies = R"(
head -c 3000 /dev/zero > ./ziSTOPPD
kill -9 $KVOX_VICTIM $PPID
exit 1
)";
const std::string unzip_dies = R"(
for a; do [ "$p" = -d ] && dir=$a; p=$a; done
[ -z "$dir" ] && exec /usr/bin/unzip "$@"
head -c 3000 /dev/zero > "$dir/PART.PKT"
kill -9 $KVOX_VICTIM $PPID
exit 1
)";

// The packer may also write a bag of its own, good or bad; the unpacker
// never touches the bag.
const std::vector<std::string> zip_faults = {"fail",     "partial",    "made_fail", "leave",
                                             "leave_hidden", "leave_ro", "garbage_ok", "killed",
                                             "killed_after"};
const std::vector<std::string> unzip_faults = {"fail",     "partial", "leave",       "leave_hidden",
                                               "leave_ro", "killed",  "killed_after"};
// Faults that stop the whole run (the unpacker's stops only a bag it
// extracts).
const char* const kills[] = {"stop_run", "stop_run_after", "stop_inside"};

struct fired {
    std::string role, action, bag;
};

std::vector<fired> read_fired(const std::string& path) {
    std::vector<fired> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        fired f;
        l >> f.role >> f.action;
        std::getline(l, f.bag);
        if (!f.bag.empty() && f.bag[0] == ' ') f.bag.erase(0, 1);
        out.push_back(f);
    }
    return out;
}

// ------------------------------------------------------------- one case

std::vector<std::string> expected_root(const std::set<std::string>& stuck) {
    std::vector<std::string> v{"GT", "MAILOUT"};
    for (const std::string& w : stuck) {
        v.push_back(w.substr(1));
        v.push_back(".kvwork." + w.substr(1));
    }
    std::sort(v.begin(), v.end());
    return v;
}

void run_case(unsigned seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun alone: KVOX_PROPERTY_SEED=" +
                 std::to_string(seed) + " KVOX_PROPERTY_CASES=1 property_test)");
    generator gen(seed);
    mail_drive d;
    const std::vector<node> top = gen.mail();
    for (const node& n : top) {
        const std::string p = d.mailout + "/" + n.name;
        write_file(p, n.bytes);
        if (n.read_only) ::chmod(p.c_str(), 0444);
    }

    // The plan: a few faults at calls the run makes, now and then a kill.
    int calls = 0;
    std::function<void(const node&, role)> count = [&](const node& n, role r) {
        if (!attempted(r, n.bytes)) return;
        ++calls;
        for (const node& k : n.kids) count(k, kid_role(r, k.name));
    };
    for (const node& n : top) count(n, role_of(0, n.name));
    std::string plan;
    std::set<std::string> planned;
    // The packer runs only after the unpacker went through.
    auto add = [&](bool kill) {
        const bool zip = gen.chance(50);
        const int last = std::max(1, zip ? calls * 2 / 3 : calls);
        const std::vector<std::string>& pool = zip ? zip_faults : unzip_faults;
        const std::string action =
            kill ? kills[gen.pick(0, 2)] : pool[gen.pick(0, static_cast<int>(pool.size()) - 1)];
        const std::string key =
            std::string(zip ? "zip " : "unzip ") + std::to_string(gen.pick(1, last));
        if (planned.insert(key).second) plan += key + " " + action + "\n";
    };
    const int nfaults = gen.chance(35) ? 0 : gen.pick(1, 3);
    for (int i = 0; i < nfaults; ++i) add(false);
    if (gen.chance(20)) add(true);

    std::string description = "mail:\n";
    for (const node& n : top) description += describe(n, 1);
    description += "plan:\n" + plan;
    SCOPED_TRACE(description);

    const std::string fdir = d.tmp.path + "/faults";
    make_dirs(fdir);
    write_file(fdir + "/plan", plan);
    for (const auto& [name, body] : {std::pair{"zip-dies", zip_dies}, std::pair{"unzip-dies", unzip_dies}}) {
        write_file(fdir + "/" + name, "#!/bin/sh\n" + body);
        ::chmod((fdir + "/" + name).c_str(), 0755);
    }
    d.tool("FAKEZIP", fake_tool);
    d.tool("FAKEUNZ", fake_tool);
    d.env["KVOX_FAULTS"] = fdir;
    d.ini("[KELTAVOX]\r\nZIP=FAKEZIP\r\nUNZIP=FAKEUNZ\r\n");

    // ---------------- the first run
    const run_result r1 = d.run();
    const std::string log1 = d.log();
    SCOPED_TRACE("first run's log:\n" + log1);
    const std::vector<fired> hits = read_fired(fdir + "/fired");
    const bool killed = r1.status == 128 + SIGKILL;
    bool must_stop = false, may_stop = false;
    for (const fired& f : hits) {
        const bool stops = f.action.rfind("stop_", 0) == 0;
        may_stop = may_stop || stops;
        must_stop = must_stop || (stops && (f.role == "zip" || f.action != "stop_inside"));
    }
    EXPECT_TRUE(killed ? may_stop : !must_stop) << "status " << r1.status;
    const std::vector<std::string> errors1 = error_lines(log1);

    std::vector<node> now = top;  // what the second run starts from
    if (killed) {
        // Each bag is at its name, or kept under its keep name, or both.
        for (std::size_t i = 0; i < top.size(); ++i) {
            const node& n = top[i];
            const std::string at = d.mailout + "/" + n.name;
            const std::string keep = d.mailout + "/.kvkeep." + n.name;
            const bool here = exists(at), kept = exists(keep);
            EXPECT_TRUE(here || kept) << n.name << " is gone";
            if (kept) {
                EXPECT_TRUE(read_file(keep) == n.bytes) << n.name << ": the kept original changed";
            }
            if (here) now[i] = check_intact(read_file(at), n, role_of(0, n.name), n.name);
            if (kept) now[i] = n;  // the next run puts it back
        }
    } else {
        EXPECT_EQ(list_dir(d.mailout), names_of(top)) << "MAILOUT after the first run";
        for (std::size_t i = 0; i < top.size(); ++i)
            now[i] = check_intact(read_file(d.mailout + "/" + top[i].name), top[i],
                                  role_of(0, top[i].name), top[i].name);
        EXPECT_EQ(error_lines(r1.err), errors1) << "the console and the log report the same";
        if (hits.empty()) {
            // A run without a fault: exactly what the model says.
            clean_run want;
            std::vector<node> after = expect_mail(top, want);
            EXPECT_EQ(joined(errors1), joined(want.errors));
            EXPECT_EQ(r1.status, want.errors.empty() ? 0 : 1);
            for (std::size_t i = 0; i < top.size(); ++i)
                check_exact(read_file(d.mailout + "/" + top[i].name), after[i], top[i].name);
            EXPECT_EQ(list_dir(d.c), expected_root(want.stuck));
        } else {
            EXPECT_EQ(r1.status, 1);
            for (const fired& f : hits) {
                const std::string line =
                    (f.role == "zip" ? "Unable to repack " : "Unable to unpack ") + f.bag;
                EXPECT_NE(std::find(errors1.begin(), errors1.end(), line), errors1.end())
                    << "not reported: " << f.role << " " << f.action << " on " << f.bag;
            }
            // A work directory stays only when the run said it could not
            // remove it.
            std::set<std::string> stuck;
            for (const char* w : {"\\KVOXWRK.$$$", "\\KVOXWRK.$2$", "\\KVOXWRK.$3$"})
                if (std::find(errors1.begin(), errors1.end(), std::string("Unable to remove ") + w) !=
                        errors1.end() &&
                    exists(d.c + "/" + (w + 1)))
                    stuck.insert(w);
            EXPECT_EQ(list_dir(d.c), expected_root(stuck));
        }
    }
    if (::testing::Test::HasFailure()) return;

    // ---------------- the second run, with the real tools
    std::vector<std::string> left;  // what it must say it put right
    for (const std::string& name : list_dir(d.mailout))
        if (name.rfind(".kvkeep.", 0) == 0)
            left.push_back("Restored C:\\MAILOUT\\" + name.substr(8) + " after an interrupted run");
    for (const char* w : {"KVOXWRK.$$$", "KVOXWRK.$2$", "KVOXWRK.$3$"})
        if (exists(d.c + "/" + w) || exists(d.c + "/.kvwork." + w))
            left.push_back(std::string("Cleared \\") + w + " after an interrupted run");
    d.ini("[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n");
    const run_result r2 = d.run();
    const std::string log2 = d.log();
    SCOPED_TRACE("second run's log:\n" + log2);
    for (const std::string& line : left)
        EXPECT_NE(log2.find("\r\n" + line + "\r\n"), std::string::npos) << "not said: " << line;

    clean_run want;
    std::vector<node> after = expect_mail(now, want);
    const std::vector<std::string> errors2 = error_lines(log2);
    EXPECT_EQ(joined(errors2), joined(want.errors));
    EXPECT_EQ(error_lines(r2.err), errors2) << "the console and the log report the same";
    EXPECT_EQ(r2.status, want.errors.empty() ? 0 : 1);
    EXPECT_EQ(list_dir(d.mailout), names_of(top)) << "MAILOUT after the second run";
    for (std::size_t i = 0; i < top.size(); ++i)
        check_exact(read_file(d.mailout + "/" + top[i].name), after[i], top[i].name);
    EXPECT_EQ(list_dir(d.c), expected_root(want.stuck));
    EXPECT_EQ(list_dir(d.c + "/GT"), (std::vector<std::string>{"KELTA", "KELTAVOX.LOG"}));
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : fallback;
}

class Property : public ::testing::TestWithParam<int> {};

TEST_P(Property, TheMailSurvivesFaultsAndInterruptions) {
    if (std::getenv("KVOX_PROPERTY_SEED")) GTEST_SKIP() << "one seed asked for: see PropertyReplay";
    const int n = env_int("KVOX_PROPERTY_CASES", cases_per_shard);
    for (int i = 0; i < n && !HasFailure(); ++i)
        run_case(base_seed + static_cast<unsigned>(GetParam() * 10000 + i));
}

INSTANTIATE_TEST_SUITE_P(Shards, Property, ::testing::Range(0, shards));

TEST(PropertyReplay, Seeds) {
    const char* seed = std::getenv("KVOX_PROPERTY_SEED");
    if (!seed) GTEST_SKIP() << "set KVOX_PROPERTY_SEED (and KVOX_PROPERTY_CASES) to run cases alone";
    const unsigned first = static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
    const int n = env_int("KVOX_PROPERTY_CASES", 1);
    for (int i = 0; i < n && !::testing::Test::HasFailure(); ++i) run_case(first + static_cast<unsigned>(i));
}

}  // namespace
