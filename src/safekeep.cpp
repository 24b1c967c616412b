// The bag-safety protocol: keep, check, restore, claim, recover, lock.
#include "safekeep.h"

#include <cstring>
#include <string_view>

#include "host/dos/hidden.h"

namespace safekeep {
namespace {

// The hidden names, and who makes and clears each: host/dos/hidden.h.
using host::dos::aside_prefix;
using host::dos::claim_name;
using host::dos::keep_prefix;
using host::dos::kvzip_scratch_prefix;
using host::dos::left_prefix;
using host::dos::new_place;
using host::dos::work_prefix;

// The same file, unchanged.  A rename changes the change time, so a file
// just renamed is compared without it.
bool same_file(const host::file_id& a, const host::file_id& b, bool with_ctime) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_s == b.mtime_s &&
           a.mtime_ns == b.mtime_ns &&
           (!with_ctime || (a.ctime_s == b.ctime_s && a.ctime_ns == b.ctime_ns));
}

bool is_now(const char* path, const host::file_id& id, bool with_ctime) {
    host::file_id now;
    return host::identify(path, &now) == 0 && same_file(now, id, with_ctime);
}

// The directory part of a DOS text, with its separator ("C:\MAILOUT\",
// "\", "C:"), and the last component.
std::string dir_part(const char* path) {
    const std::string p(path);
    const std::size_t cut = p.find_last_of("\\/:");
    return cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
}

std::string last_part(const char* path) {
    const std::string p(path);
    const std::size_t cut = p.find_last_of("\\/:");
    return cut == std::string::npos ? p : p.substr(cut + 1);
}

std::string beside(const char* path, std::string_view prefix, const std::string& name) {
    return dir_part(path) + std::string(prefix) + name;
}

std::string child(const char* dir, const std::string& name) {
    std::string p(dir);
    if (!p.empty() && p.back() != '\\' && p.back() != '/' && p.back() != ':') p += '\\';
    return p + name;
}

std::string marker_of(const char* dir) {
    std::string name;
    if (!host::host_name(dir, name)) name = last_part(dir);
    return beside(dir, work_prefix, name);
}

// The claim inside a work directory.
std::string claim_of(const char* dir) { return child(dir, claim_name); }

bool exists(const std::string& path) {
    host::file_id id;
    return host::identify(path.c_str(), &id) == 0;
}

reason put_back(const std::string& from, const char* to) {
    switch (host::rename_new(from.c_str(), to)) {
    case 0: return reason::ok;
    case 1: return reason::name_taken;
    default: return reason::failed;
    }
}

// Takes our own new bag away again so that the original can go back under
// its name.  Only the very file the packer made is taken: anything else
// standing there now stays.
reason take_back_new(const bag& b) {
    std::string name;
    if (!host::host_name(b.path, name)) return put_back(b.keep_path, b.path);
    const std::string aside = beside(b.path, aside_prefix, name);
    if (host::rename_new(b.path, aside.c_str()) != 0) return reason::name_taken;
    if (!is_now(aside.c_str(), b.made, false)) {
        put_back(aside, b.path);  // somebody else's: back under its name
        return reason::name_taken;
    }
    const reason r = put_back(b.keep_path, b.path);
    if (r == reason::ok)
        host::remove_file(aside.c_str());
    else
        put_back(aside, b.path);
    return r;
}

}  // namespace

reason lock(const char* maildir, std::string& unlocked) {
    // A mail directory that is missing holds nothing to protect.
    const int mail = host::lock_dir(maildir);
    if (mail == 1) return reason::busy;
    if (mail == -2) {
        unlocked = maildir;
        return reason::failed;
    }
    const int work = host::lock_dir("\\");
    if (work == 1) return reason::busy;
    if (work != 0) unlocked = "\\";
    return work == 0 ? reason::ok : reason::failed;
}

bag::bag(const char* p, bool in_private_place) : path(p), private_place(in_private_place) {}

reason note(bag& b) {
    std::string name;
    // Gone is not the same as a file system that cannot tell.
    const int there = host::identify(b.path, &b.before);
    if (there == -1) return reason::missing;
    if (there != 0 || !host::host_name(b.path, name)) return reason::failed;
    if (host::has_twin(b.path) == 1) return reason::twin;
    b.keep_path = beside(b.path, keep_prefix, name);
    b.place = dir_part(b.path) + new_place;
    b.new_path = child(b.place.c_str(), name);
    host::file_id old;
    for (const std::string* left : {&b.keep_path, &b.new_path}) {
        const int r = host::identify(left->c_str(), &old);
        if (r == 0) return reason::keep_taken;
        if (r != -1) return reason::failed;
    }
    return reason::ok;
}

bool unchanged(const bag& b) { return is_now(b.path, b.before, true); }

// The private place needs no claim beside it, which a DOS emulator would
// show in MAILOUT under an alias: the recovery settles every file in it by
// its mail, never by who made it.  A place the recovery left holding
// another bag's mail is used all the same: nothing is written there under
// any other bag's name.
reason open_aside(bag& b) {
    const char* place = b.place.c_str();
    // Made straight away: where anything stands under the name the mkdir
    // fails and changes nothing, and a missing name is looked for once.
    // Whoever made it, what stands there is held and looked at.
    host::make_private_dir(place);
    switch (host::hold_place(place)) {
    case 0: break;
    case 1: return reason::not_dir;
    default: return reason::failed;
    }
    if (host::is_private_dir(place) == 1) {
        b.held = true;
        return reason::ok;
    }
    host::drop_place(place, false);
    return reason::not_private;
}

namespace {

// The names of the files a search yields in a directory: what bags it
// holds; false when the directory could not be listed.
bool bag_files_in(const char* dir, std::vector<std::string>& names) {
    names.clear();
    host::ffblk found;
    const std::string pattern = child(dir, "*.*");
    int r = host::findfirst(pattern.c_str(), &found, 0);
    for (; r == 0; r = host::findnext(&found)) names.emplace_back(found.ff_name);
    return found.ff_error == host::no_more_files;
}

}  // namespace

reason dress(bag& b) {
    if (host::copy_mode_owner(b.new_path.c_str(), b.before) != 0) return reason::failed;
    return host::identify(b.new_path.c_str(), &b.made) == 0 ? reason::ok : reason::failed;
}

namespace {

// What a packer that was stopped left of its scratch directories in dir
// goes; the paths of those that went are added to `cleared` when given.
// false when one could not be removed.
bool clear_scratch_dirs(const char* dir, std::vector<std::string>* cleared) {
    bool all = true;
    for (const host::hidden_entry& e : host::hidden_entries(dir)) {
        if (!e.dir || !std::string_view(e.name).starts_with(kvzip_scratch_prefix)) continue;
        const std::string path = child(dir, e.name);
        // A directory moved meanwhile is not ours to name.
        if (host::remove_tree(path.c_str()) != 0)
            all = false;
        else if (cleared != nullptr)
            cleared->push_back(path);
    }
    return all;
}

}  // namespace

reason close_aside(bag& b) {
    if (b.place.empty() || !b.held) return reason::ok;
    b.held = false;
    bool clean = true;
    if (b.aside_ours && exists(b.new_path)) clean = host::remove_file(b.new_path.c_str()) == 0;
    b.aside_ours = false;
    clean = clear_scratch_dirs(b.place.c_str(), nullptr) && clean;
    if (host::place_here(b.place.c_str()) != 1) {
        host::drop_place(b.place.c_str(), false);
        return reason::moved;
    }
    // Another bag's file the recovery left there, or a file waiting there
    // for the sysop, keeps it, as it should.
    std::vector<std::string> names;
    const bool others = (bag_files_in(b.place.c_str(), names) && !names.empty()) ||
                        !host::hidden_entries(b.place.c_str()).empty();
    switch (host::drop_place(b.place.c_str(), true)) {
    case 0: return clean ? reason::ok : reason::failed;
    case 1: return reason::moved;
    default: return clean && others ? reason::ok : reason::failed;
    }
}

reason keep(bag& b) {
    host::file_id now;
    if (host::identify(b.path, &now) != 0) return reason::changed;  // deleted
    if (!same_file(now, b.before, true)) return reason::changed;
    // A twin made since the note needs no second look: no rename here or
    // later takes a name that any spelling of it stands under.
    switch (host::rename_new(b.path, b.keep_path.c_str())) {
    case 0: break;
    case 1: return reason::keep_taken;
    case 2: return reason::no_rename;
    default: return reason::failed;
    }
    // Between the look and the rename another file may have taken the
    // name: the file now kept must be the one noted, else it goes back.
    if (host::identify(b.keep_path.c_str(), &b.kept) != 0 || !same_file(b.kept, b.before, false)) {
        const reason back = put_back(b.keep_path, b.path);
        return back == reason::ok ? reason::changed : back;
    }
    return reason::ok;
}

namespace {

// The fallback where the file system cannot swap: the original is kept for
// the instant of the rename that puts the new bag under the name, then
// dropped when it is still exactly what was hidden.
reason keep_and_rename(bag& b, bool& restored) {
    const reason kept = keep(b);
    if (kept == reason::no_rename) return kept;
    if (kept == reason::keep_taken || kept == reason::failed) return reason::refused;
    if (kept != reason::ok) {
        restored = kept != reason::name_taken;
        if (!restored) b.stuck = host::host_path(b.keep_path.c_str());
        return reason::changed;
    }
    if (host::rename_new(b.new_path.c_str(), b.path) != 0) {
        // The name was taken in that instant: the original goes back only
        // where nothing stands.
        restored = restore(b) == reason::ok;
        if (!restored) b.stuck = host::host_path(b.keep_path.c_str());
        return reason::changed;
    }
    b.aside_ours = false;
    if (!is_now(b.path, b.made, false)) {
        // Not the new bag under the name after all: leave it, and the
        // original stays kept beside it.
        restored = false;
        b.stuck = host::host_path(b.keep_path.c_str());
        return reason::changed;
    }
    if (is_now(b.keep_path.c_str(), b.kept, true)) {
        restored = true;
        return host::remove_file(b.keep_path.c_str()) == 0 ? reason::ok : reason::failed;
    }
    // Written to while it was hidden: the original stays the bag.
    host::file_id gone;
    if (host::identify(b.keep_path.c_str(), &gone) != 0) {
        restored = true;  // nothing kept to put back; the new bag stays
        return reason::changed;
    }
    restored = take_back_new(b) == reason::ok;
    if (!restored) b.stuck = host::host_path(b.keep_path.c_str());
    return reason::changed;
}

}  // namespace

reason swap_in(bag& b, bool& restored) {
    restored = true;
    if (!in_place(b.place.c_str()) || (b.work != nullptr && !in_place(b.work)))
        return reason::refused;
    host::file_id now;
    if (host::identify(b.path, &now) != 0 || !same_file(now, b.before, true))
        return reason::changed;
    // The new bag must still be the file checked and dressed: one deleted
    // or written to since (by a program of this user in the private place)
    // is no bag of ours to put under the name.
    switch (host::identify(b.new_path.c_str(), &now)) {
    case 0: break;
    case -1: return reason::new_missing;
    default: return reason::refused;
    }
    if (!same_file(now, b.made, true)) return reason::new_changed;
    switch (host::exchange(b.new_path.c_str(), b.path)) {
    case 0: break;
    case 1: return keep_and_rename(b, restored);
    default:
        if (host::identify(b.path, &now) != 0) return reason::changed;
        return host::identify(b.new_path.c_str(), &now) == -1 ? reason::new_missing
                                                              : reason::refused;
    }
    // The exchange changes the change time of both; what was swapped out
    // must be the very file noted, untouched since.
    if (!is_now(b.new_path.c_str(), b.before, false)) {
        // Another program's file: back under its name at once.  The new
        // bag, which holds only copies, is then discarded.
        if (host::exchange(b.new_path.c_str(), b.path) == 0 &&
            is_now(b.new_path.c_str(), b.made, false))
            return reason::changed;
        b.aside_ours = false;
        restored = false;
        b.stuck = host::host_path(b.new_path.c_str());
        return reason::changed;
    }
    // What went under the name must be the new bag checked: one written to
    // in the instant before the exchange goes out again, and the original
    // back under its name.
    if (!is_now(b.path, b.made, false)) {
        if (host::exchange(b.new_path.c_str(), b.path) == 0 && is_now(b.path, b.before, false))
            return reason::new_changed;
        b.aside_ours = false;
        restored = false;
        b.stuck = host::host_path(b.new_path.c_str());
        return reason::new_changed;
    }
    // The swapped-out original is ours to drop now; should that fail, the
    // next run finds its mail in the bag and drops it.
    b.aside_ours = host::remove_file(b.new_path.c_str()) != 0;
    if (b.aside_ours) {
        b.aside_ours = false;
        return reason::failed;
    }
    return reason::ok;
}

reason restore(const bag& b) { return put_back(b.keep_path, b.path); }

reason open_work(const char* dir) {
    if (host::dir_state(dir) == host::place::missing) host::make_private_dir(dir);
    // Whoever made it, what stands under the name is held and looked at
    // through its descriptor from here on.
    switch (host::hold_place(dir)) {
    case 0: break;
    case 1: return reason::not_dir;
    default: return reason::failed;
    }
    reason r = reason::ok;
    if (host::dir_state(dir) != host::place::empty_dir)
        r = reason::not_empty;
    else if (host::is_private_dir(dir) != 1)
        r = reason::not_private;
    else if (host::make_marker(claim_of(dir).c_str()) < 0)
        r = reason::failed;
    if (r != reason::ok) host::drop_place(dir, false);
    return r;
}

bool in_place(const char* dir) { return host::place_here(dir) == 1; }

reason close_work(const char* dir, bool last_try) {
    // Moved or replaced: the copies in it go through its descriptor, and
    // the directory stays where it was put.
    if (host::place_here(dir) != 1) {
        host::remove_tree(dir);
        return reason::moved;
    }
    // Something left: still held for the caller to empty it, or, on the
    // last try (a read-only file), the claim stays, and the next run
    // clears it.
    if (host::dir_state(dir) != host::place::empty_dir) {
        if (last_try) host::drop_place(dir, false);
        return reason::not_empty;
    }
    host::remove_file(claim_of(dir).c_str());
    switch (host::drop_place(dir, true)) {
    case 0: return reason::ok;
    case 1: return reason::moved;
    default: return reason::failed;
    }
}

namespace {

// One work directory or comparison place at the start of a run.  It is
// cleared when it is claimed (by the claim inside it, or by an earlier
// version's claim beside it) or empty, and private; anything else is left
// to the conversion that would use it, which says why it does not.
void recover_dir(const char* dir, std::vector<event>& out) {
    const std::string marker = marker_of(dir);
    const bool claimed_beside = exists(marker);
    switch (host::dir_state(dir)) {
    case host::place::missing:
        if (claimed_beside) host::remove_file(marker.c_str());
        return;
    case host::place::not_dir:
        // Never followed: a claim beside it stays, and is heard of again.
        if (claimed_beside) out.push_back({event::not_cleared, dir, {}, {}});
        return;
    default: break;
    }
    if (host::hold_place(dir) != 0) {
        if (claimed_beside) out.push_back({event::not_cleared, dir, {}, {}});
        return;
    }
    const bool claimed = claimed_beside || exists(claim_of(dir));
    if (host::is_private_dir(dir) != 1) {
        host::drop_place(dir, false);
        if (claimed) out.push_back({event::not_private, dir, {}, {}});
        return;
    }
    if (!claimed && host::dir_state(dir) != host::place::empty_dir) {
        host::drop_place(dir, false);  // somebody's files, perhaps: left, and refused when used
        return;
    }
    switch (host::remove_tree(dir)) {
    case 0: out.push_back({event::cleared, dir, {}, {}}); break;
    case 1: out.push_back({event::moved, dir, {}, {}}); return;
    default: out.push_back({event::not_cleared, dir, {}, {}}); return;
    }
    if (claimed_beside) host::remove_file(marker.c_str());
}

}  // namespace

std::vector<event> recover_work(const std::vector<const char*>& work_dirs) {
    std::vector<event> out;
    for (const char* dir : work_dirs) recover_dir(dir, out);
    return out;
}

namespace {

// The private place beside the bags during a recovery: held once it is
// found (or made, for a file that must wait there), or the reason it
// cannot be used.
struct recovery_place {
    std::string path;
    bool held = false;
    bool unusable = false;  // stands there, but not as a private directory of ours

    // Holds what stands there, making it when `make`: false when it cannot
    // be used (told in `out` once).
    bool open(bool make, std::vector<event>& out) {
        if (held) return true;
        if (unusable) return false;
        switch (host::dir_state(path.c_str())) {
        case host::place::missing:
            if (!make) return false;
            host::make_private_dir(path.c_str());
            break;
        case host::place::not_dir:
            unusable = true;
            out.push_back({event::not_cleared, path, {}, {}});
            return false;
        default: break;
        }
        // Held from here on: every file in it is settled through its descriptor.
        if (host::hold_place(path.c_str()) != 0) {
            unusable = true;
            out.push_back({event::not_cleared, path, {}, {}});
            return false;
        }
        if (host::is_private_dir(path.c_str()) != 1) {
            host::drop_place(path.c_str(), false);
            unusable = true;
            out.push_back({event::not_private, path, {}, {}});
            return false;
        }
        held = true;
        return true;
    }
};

// What a file left by an interrupted run is, by its name: a kept original,
// a new bag taken away again, or (a file of the private place) either.
event::left_kind kind_of_left(std::string_view name) {
    if (name.starts_with(keep_prefix)) return event::an_original;
    if (name.starts_with(aside_prefix)) return event::a_new_bag;
    return event::a_left_file;
}

std::string_view prefix_of(event::left_kind kind) {
    switch (kind) {
    case event::an_original: return keep_prefix;
    case event::a_new_bag: return aside_prefix;
    case event::a_left_file: break;
    }
    return left_prefix;
}

// A file an interrupted run left hidden, settled by its mail against what
// stands under its bag's name (`name`, in maildir).  One whose mail the
// bag does not hold, or could not be told to, waits for the sysop in the
// private place under a hidden name that says what it is, out of the way
// of the bag's conversion; when that name is taken, it stays where it is.
void settle_left(const std::string& left, const char* maildir, const std::string& name,
                 event::left_kind kind, const mail_rule& holds, recovery_place& place,
                 std::vector<event>& out) {
    const std::string bag = child(maildir, name);
    std::string spelled;
    mail verdict = mail::not_held;
    if (!host::host_name(bag.c_str(), spelled)) {
        switch (put_back(left, bag.c_str())) {
        case reason::ok: out.push_back({event::restored, bag, {}, {}}); return;
        case reason::name_taken: break;
        default: out.push_back({event::not_restored, bag, {}, {}}); return;
        }
    } else {
        verdict = holds(left.c_str(), bag.c_str());
        if (verdict == mail::held) {
            out.push_back(
                {host::remove_file(left.c_str()) == 0 ? event::dropped : event::not_dropped,
                 bag,
                 {},
                 left});
            return;
        }
    }
    std::string waiting = left;
    const std::string wait_name = std::string(prefix_of(kind)) + name;
    if (place.open(true, out) && child(place.path.c_str(), wait_name) != left) {
        const std::string to = child(place.path.c_str(), wait_name);
        if (host::rename_new(left.c_str(), to.c_str()) == 0) waiting = to;
    }
    event e{verdict == mail::unknown ? event::not_compared : event::name_taken,
            bag,
            host::host_path(waiting.c_str()),
            {}};
    e.left_is = kind;
    out.push_back(e);
}

void clear_scratch(const char* dir, const std::string& name, std::vector<event>& out) {
    const std::string path = child(dir, name);
    switch (host::remove_tree(path.c_str())) {
    case 0: out.push_back({event::cleared, path, {}, {}}); break;
    case 1: out.push_back({event::moved, path, {}, {}}); break;
    default: break;
    }
}

// The files left in the private place: every bag file (a new bag, or an
// original swapped out) and every file waiting there is settled.
void recover_place(const char* maildir, const mail_rule& holds, recovery_place& place,
                   std::vector<event>& out) {
    if (!place.open(false, out)) return;
    // Both listings first: a file that goes to wait is not settled twice.
    const std::vector<host::hidden_entry> hidden = host::hidden_entries(place.path.c_str());
    std::vector<std::string> names;
    if (!bag_files_in(place.path.c_str(), names)) {
        out.push_back({event::not_searched, child(place.path.c_str(), "*.*"), {}, {}});
        return;
    }
    for (const std::string& name : names)
        settle_left(child(place.path.c_str(), name), maildir, name, event::a_left_file, holds,
                    place, out);
    for (const host::hidden_entry& e : hidden) {
        const std::string_view n = e.name;
        if (!e.file) continue;
        for (std::string_view prefix : {keep_prefix, aside_prefix, left_prefix})
            if (n.starts_with(prefix) && n.size() > prefix.size())
                settle_left(child(place.path.c_str(), e.name), maildir,
                            e.name.substr(prefix.size()), kind_of_left(n), holds, place, out);
    }
    std::vector<std::string> cleared;
    clear_scratch_dirs(place.path.c_str(), &cleared);
    for (const std::string& path : cleared) out.push_back({event::cleared, path, {}, {}});
}

}  // namespace

std::vector<event> recover_mail(const char* maildir, const mail_rule& holds) {
    std::vector<event> out;
    recovery_place place{child(maildir, new_place)};
    // The private place first, so that MAILOUT's own listing comes last,
    // kept for the search that follows.
    recover_place(maildir, holds, place, out);
    bool listed = false;
    for (const host::hidden_entry& e : host::hidden_entries(maildir, &listed)) {
        const std::string_view name = e.name;
        if (e.file && (name.starts_with(keep_prefix) || name.starts_with(aside_prefix))) {
            const std::size_t skip =
                name.starts_with(keep_prefix) ? keep_prefix.size() : aside_prefix.size();
            if (name.size() == skip) continue;
            settle_left(child(maildir, e.name), maildir, e.name.substr(skip), kind_of_left(name),
                        holds, place, out);
        } else if (e.dir && name.starts_with(kvzip_scratch_prefix)) {
            clear_scratch(maildir, e.name, out);
        }
    }
    if (!listed) out.push_back({event::not_searched, child(maildir, "*.*"), {}, {}});
    if (place.held && host::drop_place(place.path.c_str(), true) == 1)
        out.push_back({event::moved, place.path, {}, {}});
    return out;
}

}  // namespace safekeep
