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
#include <map>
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
    if (c == 'B') return role::b;                           // b*.*
    return c == 'G' && level == 1 ? role::g2 : role::none;  // g*.*, two deep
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
            if (k < 35)
                top.push_back(bag_node(name_with("B0", 6), 1));
            else if (k < 60)
                top.push_back(g_bag(name_with("G0", 6), 1));
            else if (k < 75)
                top.push_back(lookalike(name_with(chance(50) ? "B0" : "G0", 6)));
            else if (k < 88)
                top.push_back(other_file(other_name()));
            else if (k < 93)
                top.push_back(other_file(chance(50) ? "b0001longname.zip" : "G0000001.MAILBAG"));
            else if (!top.empty())
                top.push_back(twin_of(top[pick(0, static_cast<int>(top.size()) - 1)]));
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
            for (int i = 0; i < lines; ++i)
                t += "Msg " + std::to_string(pick(0, 99999)) + " to Sysop\r\n";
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
                clash =
                    clash || o.name == f.name || (!keep_twins && upper(o.name) == upper(f.name));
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
        node t = n.bag ? (upper(n.name)[0] == 'G' ? g_bag(n.name, 1) : bag_node(n.name, 1))
                       : plain(n.name);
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
            const std::string fname =
                chars(pick(1, 8)) + (chance(70) ? "." + chars(pick(1, 3)) : "");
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

    // A G bag of level 1 or 2; a G bag three deep is made the same way, but
    // the run cannot open it: it is told as lying too deep.
    node g_bag(const std::string& name, int level) {
        node n;
        n.name = name;
        const int k = pick(1, level == 1 ? 4 : 3);
        for (int i = 0; i < k; ++i) {
            const int c = pick(0, 99);
            node f;
            if (c < 40)
                f = bag_node(name_with("B", 7), 2);
            else if (c < 60 && level < 3)
                f = g_bag(name_with("G", 7), level + 1);
            else if (c < 75)
                f = lookalike(name_with(chance(50) ? "B" : "G", 7));
            else
                f = plain(other_kid_name());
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
    static std::string zip_of(const std::vector<node>& files,
                              const std::vector<std::string>& opts) {
        temp_dir t;
        std::vector<std::string> zip{"/usr/bin/zip", "-q", "-j", "-X"};
        zip.insert(zip.end(), opts.begin(), opts.end());
        // Each file by a path, junked to its name: a name may begin with "-".
        std::vector<std::string> paths;
        for (const node& f : files) paths.push_back("./" + f.name);
        make_bag_with(
            t.path + "/BAG.ZIP", zip,
            [&](const std::string& dir) {
                for (const node& f : files) {
                    write_file(dir + "/" + f.name, f.bytes);
                    if (f.read_only) ::chmod((dir + "/" + f.name).c_str(), 0444);
                }
            },
            paths, base_env());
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
// its name but for case, so the bag is left alone.
node expect(const node& n, role r, const std::string& dos, bool twin, clean_run& run) {
    node same = n;
    if (header_version(n.bytes) == kvmodel::damaged) {
        run.errors.push_back(dos + " is damaged");
        return same;
    }
    if (!attempted(r, n.bytes)) return same;
    // Only the sysop's own bags are guarded: one inside a G bag is a copy.
    if (n.read_only && dos.rfind("C:\\MAILOUT\\", 0) == 0) {
        run.errors.push_back(dos + " is read-only");
        return same;
    }
    if (twin) {
        run.errors.push_back(dos + " has a twin differing only in case");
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
        // G bags three deep would need a fourth work directory: each one
        // that would be opened is told, and goes back as it is.
        for (std::size_t i : order) {
            const node& k = n.kids[i];
            if (r != role::g2 || !valid_dos_name(k.name) || upper(k.name[0]) != 'G') continue;
            const int v = header_version(k.bytes);
            if (v == kvmodel::damaged)
                run.errors.push_back(inner + k.name + " is damaged");
            else if (v > 0)
                run.errors.push_back(inner + k.name + " lies too deep to be opened");
        }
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
                out[i] =
                    expect(top[i], r, "C:\\MAILOUT\\" + top[i].name, has_twin(top, top[i]), run);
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

// The names a new bag of these files holds: kvzip stores them upper-cased,
// as the DOS packer did.
std::vector<std::string> packed_names(const std::vector<node>& kids) {
    std::vector<std::string> v;
    for (const node& k : kids) v.push_back(upper(k.name));
    std::sort(v.begin(), v.end());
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
    EXPECT_EQ(one_x_problems(actual), "") << where << ": not a bag a 1.x unpacker reads";
    std::optional<files> got = read_bag(actual);
    if (!got) {
        ADD_FAILURE() << where << ": not a readable bag";
        return;
    }
    EXPECT_EQ(names_of(*got), packed_names(want.kids)) << where;
    for (const node& k : want.kids)
        if (got->count(upper(k.name)))
            check_exact(got->at(upper(k.name)), k, where + "/" + upper(k.name));
}

// After any run: each node as it was, or a new bag of version 1.0 of the
// same files where the node is one the run converts.  Returns the node as
// found, for the model of the next run.
node check_intact(const std::string& actual, const node& was, role r, const std::string& where) {
    if (actual == was.bytes) return was;
    node now = was;
    const bool guarded = was.read_only && where.find('/') == std::string::npos;
    if (!attempted(r, was.bytes) || !was.bag || was.refused || guarded) {
        ADD_FAILURE() << where << " changed (" << sum(was.bytes) << " -> " << sum(actual)
                      << ") though no run converts it";
        return now;
    }
    EXPECT_EQ(header_version(actual), 10) << where << " changed, but not into a 1.0 bag";
    EXPECT_EQ(one_x_problems(actual), "") << where << " changed, but not into a 1.x bag";
    std::optional<files> got = read_bag(actual);
    if (!got) {
        ADD_FAILURE() << where << " changed into something unzip cannot read";
        return now;
    }
    EXPECT_EQ(names_of(*got), packed_names(was.kids)) << where << ": not the same files";
    now.bytes = actual;
    now.read_only = false;
    for (node& k : now.kids) {
        k.name = upper(k.name);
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
const std::string fake_tool = R"sh(
F=$KVOX_FAULTS
case "$0" in *FAKEZIP) role=zip real=kvzip;; *) role=unzip real=kvunzip;; esac
n=$(( $(cat "$F/$role.count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$F/$role.count"
act=$(sed -n "s/^$role $n //p" "$F/plan")
[ -z "$act" ] && exec $real "$@"
h() { p=$(printf '%s' "$1" | sed 's/^[A-Za-z]://; s#\\#/#g'); printf '%s' "$KVOX_DRIVE_C$p"; }
b=$(h "$2")
newpkt() { printf 'tossed later\r\n' > "$F/NEW.PKT"; printf '%s' "$F/NEW.PKT"; }
# The packer's target is the new bag's place beside the bag: the bag itself
# is the same name without it.
bag_dos=$(printf '%s' "$2" | sed 's/KVOXNEW\.\$\$\$\\//')
B=$(h "$bag_dos")
# zip would add ".zip" to a name without a point: it works on a name of ours.
addpkt() { cp "$1" "$F/t.zip" && zip -qj0 "$F/t.zip" "$(newpkt)" && cat "$F/t.zip" > "$1"; rm -f "$F/t.zip"; }
freshbag() { rm -f "$F/t.zip"; zip -qj0 "$F/t.zip" "$(newpkt)" && mv "$F/t.zip" "$1"; }
meddled() { printf '%s %s %s\n' $role "$act" "$bag_dos" >> "$F/meddled"; }
case "$act" in
  append|replace|sent|rival|append_packing|replace_packing)
    # What the tosser, the mailer or another run does in MAILOUT.
    case "$2" in 'C:\MAILOUT\'*) ;; *) exec $real "$@" ;; esac
    case "$act" in
      append) $real "$@" || exit $?; addpkt "$b"; meddled ;;
      replace) $real "$@" || exit $?; rm "$b"; freshbag "$b"; meddled ;;
      sent) $real "$@" || exit $?; rm "$b"; meddled ;;
      rival) $real "$@" || exit $?; keltavox > /dev/null 2> "$F/rival.err"; echo $? > "$F/rival.status"
             meddled ;;
      append_packing) addpkt "$B"; meddled; exec $real "$@" ;;
      replace_packing) rm "$B"; freshbag "$B"; meddled; exec $real "$@" ;;
    esac
    exit 0 ;;
esac
printf '%s %s %s\n' $role "$act" "$bag_dos" >> "$F/fired"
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
  drop) for f in "$w"/*; do rm -f "$f"; break; done; exec $real "$@" ;;
  other) for f in "$w"/*; do printf x >> "$f"; break; done; exec $real "$@" ;;
  killed) kill -9 $$ ;;
  killed_after) $real "$@"; kill -9 $$ ;;
  stop_run) kill -9 $PPID; exit 1 ;;
  stop_run_after) $real "$@"; kill -9 $PPID; exit 0 ;;
  stop_inside) if [ $role = unzip ]; then
                 mkdir -p "$w/.kvunzip-STOPPD"; head -c 3000 /dev/zero > "$w/.kvunzip-STOPPD/PART.PKT"
                 kill -9 $PPID; exit 1
               fi
               export KVOX_VICTIM=$PPID KVOX_UNZIP="$F/unzip-dies"
               exec $real "$@" ;;
esac
exit 9
)sh";

// The machine stopping inside a tool.  kvunzip decodes in-process and
// writes into a scratch directory of its own in the work directory: the fake
// above leaves such a directory with part of a file when it stops the run
// "inside" the unpacker.  Inside the packer, Info-ZIP's unzip stands in for
// the machine stopping while kvzip's new bag is half-way through its test in
// the packer's scratch directory; then the run and our tool with it are
// killed.
const std::string unzip_dies = R"(
for a; do [ "$p" = -d ] && dir=$a; p=$a; done
case "$PWD" in */.kvzip-*) kill -9 $KVOX_VICTIM $PPID; exit 1 ;; esac
[ -z "$dir" ] && exec /usr/bin/unzip "$@"
head -c 3000 /dev/zero > "$dir/PART.PKT"
kill -9 $KVOX_VICTIM $PPID
exit 1
)";

// The packer may also write a bag of its own, good or bad; the unpacker
// never touches the bag.
// A packer that exits 0 may still have dropped a file or packed another.
const std::vector<std::string> zip_faults = {"fail",         "partial",  "made_fail",  "leave",
                                             "leave_hidden", "leave_ro", "garbage_ok", "killed",
                                             "killed_after", "drop",     "other"};
const std::vector<std::string> unzip_faults = {"fail",     "partial", "leave",       "leave_hidden",
                                               "leave_ro", "killed",  "killed_after"};
// Other programs at work in MAILOUT while a bag there is converted: the
// unpacker's are done once it has extracted the bag, the packer's around
// its run.  They happen only to bags in MAILOUT.
const std::vector<std::string> zip_meddles = {"append_packing", "replace_packing"};
const std::vector<std::string> unzip_meddles = {"append", "replace", "sent", "rival"};
// Faults that stop the whole run.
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
    for (const std::string& w : stuck) v.push_back(w.substr(1));  // its claim is inside it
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
    bool kill_planned = gen.chance(20);
    if (kill_planned) add(true);
    // Now and then the machine stops right after a new bag was swapped in,
    // before the original it swapped out is dropped.
    std::string stop_after;
    if (!kill_planned && gen.chance(10)) {
        kill_planned = true;
        stop_after = std::to_string(gen.pick(1, std::max(1, calls * 2 / 3)));
        d.env["KVOX_TEST_STOP_AFTER_EXCHANGE"] = stop_after;
    }
    // Now and then a file system without the exchange: the keep-and-rename
    // fallback under the same faults.
    const bool without_exchange = stop_after.empty() && gen.chance(20);
    if (without_exchange) d.env["KVOX_TEST_NO_EXCHANGE"] = "1";
    // Now and then another program at work, in a run that is not killed.
    if (!kill_planned && gen.chance(60)) {
        const bool zip = gen.chance(40);
        const std::vector<std::string>& pool = zip ? zip_meddles : unzip_meddles;
        const std::string key =
            std::string(zip ? "zip " : "unzip ") +
            std::to_string(gen.pick(1, std::max(1, zip ? calls * 2 / 3 : calls)));
        if (planned.insert(key).second)
            plan += key + " " + pool[gen.pick(0, static_cast<int>(pool.size()) - 1)] + "\n";
    }

    std::string description = "mail:\n";
    for (const node& n : top) description += describe(n, 1);
    description += "plan:\n" + plan;
    if (!stop_after.empty()) description += "stop after exchange " + stop_after + "\n";
    if (without_exchange) description += "no exchange\n";
    SCOPED_TRACE(description);

    const std::string fdir = d.tmp.path + "/faults";
    make_dirs(fdir);
    write_file(fdir + "/plan", plan);
    write_script(fdir + "/unzip-dies", unzip_dies);
    d.tool("FAKEZIP", fake_tool);
    d.tool("FAKEUNZ", fake_tool);
    d.env["KVOX_FAULTS"] = fdir;
    d.ini("[KELTAVOX]\r\nZIP=FAKEZIP\r\nUNZIP=FAKEUNZ\r\n");

    // ---------------- the first run
    const run_result r1 = d.run();
    const std::string log1 = d.log();
    SCOPED_TRACE("first run's log:\n" + log1);
    const std::vector<fired> hits = read_fired(fdir + "/fired");
    const std::vector<fired> meddles = read_fired(fdir + "/meddled");
    const bool killed = r1.status == 128 + SIGKILL;
    bool must_stop = false, may_stop = !stop_after.empty();
    for (const fired& f : hits) {
        const bool stops = f.action.rfind("stop_", 0) == 0;
        may_stop = may_stop || stops;
        must_stop = must_stop || stops;
    }
    EXPECT_TRUE(killed ? may_stop : !must_stop) << "status " << r1.status;
    const std::vector<std::string> errors1 = error_lines(log1);
    auto said = [&](const std::string& line) {
        return std::find(errors1.begin(), errors1.end(), line) != errors1.end();
    };
    // What the other programs did, by the name of the bag in MAILOUT.
    std::map<std::string, std::string> meddled;
    bool others_at_work = false;
    for (const fired& m : meddles) {
        if (m.action == "rival") {
            // Another run started meanwhile: it found the mail taken.
            EXPECT_EQ(read_file(fdir + "/rival.status"), "1\n");
            EXPECT_NE(read_file(fdir + "/rival.err")
                          .find("\nERROR:Another Keltavox run is working on C:\\MAILOUT\n"),
                      std::string::npos)
                << read_file(fdir + "/rival.err");
            continue;
        }
        others_at_work = true;
        meddled[m.bag.substr(std::string("C:\\MAILOUT\\").size())] = m.action;
    }
    std::vector<node> now = top;  // what the second run starts from
    std::vector<bool> gone(top.size(), false);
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
            if (kept) {
                // The original never goes back over the file under its
                // name: the sysop's choice here is the original.
                if (here) ::unlink(at.c_str());
                now[i] = n;
            }
        }
    } else {
        std::vector<std::string> want_listing;
        for (std::size_t i = 0; i < top.size(); ++i) {
            const node& n = top[i];
            const std::string at = d.mailout + "/" + n.name;
            const std::string keep = d.mailout + "/.kvkeep." + n.name;
            const auto m = meddled.find(n.name);
            const std::string act = m == meddled.end() ? "" : m->second;
            if (act.empty() || act == "append" || act == "replace" || act == "append_packing" ||
                act == "replace_packing")
                want_listing.push_back(n.name);
            // The new bag is made aside: nothing is ever left hidden.
            EXPECT_FALSE(exists(keep)) << n.name;
            if (act.empty()) {
                now[i] = check_intact(read_file(at), n, role_of(0, n.name), n.name);
                continue;
            }
            // Changed under the run: abandoned, and what stands stays.
            EXPECT_TRUE(said("C:\\MAILOUT\\" + n.name + " changed while it was being converted"))
                << "not said: " << n.name << " changed";
            if (act == "sent") {
                EXPECT_FALSE(exists(at)) << n.name;
                gone[i] = true;
                continue;
            }
            const bool replaced = act == "replace" || act == "replace_packing";
            node stands = replaced ? node{} : n;
            stands.name = n.name;
            stands.bag = true;
            stands.read_only = false;
            if (replaced) stands.refused = false;
            node pkt;
            pkt.name = "NEW.PKT";
            pkt.bytes = "tossed later\r\n";
            stands.kids.push_back(pkt);
            stands.bytes = read_file(at);
            std::optional<files> got = read_bag(stands.bytes);
            EXPECT_TRUE(got && names_of(*got) == names_of(stands.kids))
                << n.name << " after " << act << ": "
                << (got ? testing::PrintToString(names_of(*got)) : std::string("no bag")) << " vs "
                << testing::PrintToString(names_of(stands.kids));
            if (got)
                for (const node& k : stands.kids)
                    if (got->count(k.name)) {
                        EXPECT_TRUE(got->at(k.name) == k.bytes) << n.name << "/" << k.name;
                    }
            now[i] = stands;
        }
        std::sort(want_listing.begin(), want_listing.end());
        EXPECT_EQ(list_dir(d.mailout), want_listing) << "MAILOUT after the first run";
        EXPECT_EQ(error_lines(r1.err), errors1) << "the console and the log report the same";
        if (hits.empty() && !others_at_work) {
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
                EXPECT_TRUE(said(line))
                    << "not reported: " << f.role << " " << f.action << " on " << f.bag;
            }
            // A work directory stays only when the run said it could not
            // remove it.
            std::set<std::string> stuck;
            for (const char* w : {"\\KVOXWRK.$$$", "\\KVOXWRK.$2$", "\\KVOXWRK.$3$"})
                if (said(std::string("Unable to remove ") + w) && exists(d.c + "/" + (w + 1)))
                    stuck.insert(w);
            EXPECT_EQ(list_dir(d.c), expected_root(stuck));
        }
        // The sysop's choice where both stay: the original.
        for (const node& n : top)
            if (exists(d.mailout + "/.kvkeep." + n.name))
                ::unlink((d.mailout + "/" + n.name).c_str());
    }
    if (::testing::Test::HasFailure()) return;

    // ---------------- the second run, with the real tools
    std::vector<std::string> left;  // what it must say it put right
    for (const std::string& name : list_dir(d.mailout))
        if (name.rfind(".kvkeep.", 0) == 0)
            left.push_back("Restored C:\\MAILOUT\\" + name.substr(8) + " after an interrupted run");
        else if (name.rfind(".kvzip-", 0) == 0)
            left.push_back("Cleared C:\\MAILOUT\\" + name + " after an interrupted run");
    // A new bag left aside holds the mail of the bag under its name (a
    // partial one holds none): it goes.
    const std::string aside = d.mailout + "/KVOXNEW.$$$";
    if (exists(aside)) {
        for (const std::string& name : list_dir(aside)) {
            if (name.rfind(".kvzip-", 0) == 0)
                left.push_back("Cleared C:\\MAILOUT\\KVOXNEW.$$$\\" + name +
                               " after an interrupted run");
            else
                left.push_back("Dropped C:\\MAILOUT\\KVOXNEW.$$$\\" + name +
                               " after an interrupted run: C:\\MAILOUT\\" + name +
                               " holds its mail");
        }
    }
    // A claimed work directory is cleared, and so is an empty one nobody
    // claimed (made just before a kill).
    for (const char* w : {"KVOXWRK.$$$", "KVOXWRK.$2$", "KVOXWRK.$3$"})
        if (exists(d.c + "/" + w) &&
            (exists(d.c + "/" + w + "/.kvwork") || list_dir(d.c + "/" + w).empty()))
            left.push_back(std::string("Cleared \\") + w + " after an interrupted run");
    d.ini("[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n");
    d.env.erase("KVOX_TEST_STOP_AFTER_EXCHANGE");
    d.env.erase("KVOX_TEST_NO_EXCHANGE");
    const run_result r2 = d.run();
    const std::string log2 = d.log();
    SCOPED_TRACE("second run's log:\n" + log2);
    for (const std::string& line : left)
        EXPECT_NE(log2.find("\r\n" + line + "\r\n"), std::string::npos) << "not said: " << line;

    std::vector<node> rest;  // what stands: the mailer's sent bags are gone
    for (std::size_t i = 0; i < now.size(); ++i)
        if (!gone[i]) rest.push_back(now[i]);
    clean_run want;
    std::vector<node> after = expect_mail(rest, want);
    const std::vector<std::string> errors2 = error_lines(log2);
    EXPECT_EQ(joined(errors2), joined(want.errors));
    EXPECT_EQ(error_lines(r2.err), errors2) << "the console and the log report the same";
    EXPECT_EQ(r2.status, want.errors.empty() ? 0 : 1);
    EXPECT_EQ(list_dir(d.mailout), names_of(rest)) << "MAILOUT after the second run";
    for (std::size_t i = 0; i < rest.size(); ++i)
        check_exact(read_file(d.mailout + "/" + rest[i].name), after[i], rest[i].name);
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
    if (!seed)
        GTEST_SKIP() << "set KVOX_PROPERTY_SEED (and KVOX_PROPERTY_CASES) to run cases alone";
    const unsigned first = static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
    const int n = env_int("KVOX_PROPERTY_CASES", 1);
    for (int i = 0; i < n && !::testing::Test::HasFailure(); ++i)
        run_case(first + static_cast<unsigned>(i));
}

}  // namespace
