// Keltavox's promise about the mail, kept while other programs (the tosser,
// the mailer, another Keltavox) work in the same directories:
//
//  - one run at a time works on a mail directory and on the work
//    directories of its drive;
//  - a bag is replaced only by a new bag made from exactly the file that was
//    unpacked: one that was appended to, replaced or deleted meanwhile stays
//    as it now stands;
//  - an original put back never overwrites anything: when another file has
//    taken its name, both stay;
//  - bags are unpacked only into work directories private to this user;
//  - a run cut short is put right by the next one.
//
// The conventions on the disk: the packer makes a bag DIR\NAME's new bag as
// DIR\KVOXNEW.$$$\NAME, in a directory private to the run (mode 0700)
// beside the bag, so on the same file system;
// the new bag is swapped with the original in one step, so that the name
// holds the original or the checked new bag at every instant.  Where the
// file system cannot swap, the original is kept, hidden, as DIR\.kvkeep.NAME
// for the instant of the rename that puts the new bag under the name.  A
// work directory \NAME in use is claimed by the empty file \NAME\.kvwork
// inside it.  Every private place is held by its descriptor from the
// moment it is made or claimed, so that nothing done in it follows a name
// another program may have changed.  Names beginning with "." are never yielded by a directory
// search, so no DOS program sees them, and no bag pattern matches the
// private place, which a search for files never yields either (every hidden
// name, who makes it and who clears it: host/dos/hidden.h).  Everything
// here reaches the machine through the host layer.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

namespace safekeep {

// Why a step did not go through.
enum class reason {
    ok,
    busy,         // another run holds the lock
    missing,      // no regular file stands under the bag's name
    twin,         // another file has the bag's name but for case
    changed,      // the file is no longer the one that was unpacked
    keep_taken,   // an earlier original is still kept under the keep name
    name_taken,   // another file has taken the name of a kept original
    not_dir,      // a link, file or device stands at a work directory's path
    not_empty,    // a work directory holds files
    not_private,  // a work directory another user owns or can write into
    moved,        // a private place held by its descriptor was moved or replaced
    refused,      // a new bag could not be swapped in: the original stands
    new_missing,  // the new bag is gone since it was checked: the original stands
    new_changed,  // the new bag is another file, or written to, since it was
                  // checked: the original stands
    no_rename,    // the file system can neither exchange nor rename without
                  // replacing: the original stands
    failed,       // the file system refused
};

// Locks the mail directory, then the work directories of the current drive
// (the root that holds them), without waiting.  ok, busy or failed (the DOS
// text of what could not be locked in `unlocked`: the mail directory, or
// "\\" for the root).  The locks last until the process ends.
reason lock(const char* maildir, std::string& unlocked);

// A bag under conversion.
struct bag {
    bag(const char* path, bool in_private_place);
    const char* path;            // the bag's DOS text
    bool private_place;          // in a work directory of this run's own
    std::string keep_path;       // DOS text of its keep, once it is known
    std::string place;           // DOS text of the private place beside it
    std::string new_path;        // DOS text of the packer's target in it
    std::string stuck;           // host path of a file left hidden, for the message
    host::file_id before{};      // the bag as the unpacker is given it
    host::file_id kept{};        // the kept original, right after it was hidden
    host::file_id made{};        // the new bag, checked and dressed
    bool aside_ours = false;     // what stands at new_path is ours to discard
    bool held = false;           // the private place is held (open_aside went through)
    const char* work = nullptr;  // DOS text of its work directory, once it is known
};

// Before the unpacker runs: what the bag is.  missing, twin, failed (the
// file system could not tell) or keep_taken
// (an earlier original or new bag still left by the recovery) leave it
// alone.
reason note(bag& b);
// Whether the file under the bag's name is still exactly the one noted.
bool unchanged(const bag& b);
// Makes the private place (mode 0700) where it is missing, and holds it by
// its descriptor (host.h): ok, or not_dir / not_private / failed.
reason open_aside(bag& b);
// The new bag the packer made gets the original's mode, owner and group,
// and is noted: ok, or failed (the original stays).
reason dress(bag& b);
// Puts the checked new bag under the name in one step, when the file under
// it is still exactly the one noted, and drops the original: ok.  changed:
// the file under the name is another (appended to, replaced, deleted); it
// stays there, and the new bag, which holds only copies, is discarded;
// `restored` is false when something is left hidden (its host path in
// b.stuck), as when the name was taken in an instant.  failed: the new bag
// stands, but the original could not be dropped (the next run drops it).
// refused: nothing could be moved; the original stands untouched, as
// with new_missing and new_changed (the new bag is not the one checked and
// dressed any more), no_rename (nothing can take the name without
// replacing it) and a private place or work directory moved or replaced
// meanwhile (the bag is not swapped from a place that is not where it was,
// and the place is told as it is let go).  Where the file system cannot
// swap, the original is kept for the instant of a rename that never
// replaces anything.
reason swap_in(bag& b, bool& restored);
// Discards what is ours in the private place, then removes the place when
// nothing else is left in it: ok; moved when the place was moved or
// replaced meanwhile (what is ours in it went through its descriptor, and
// nothing is removed by its name); failed when something of ours could not
// go.
reason close_aside(bag& b);

// The keep-and-rename steps the swap falls back on.  keep hides the
// original under its keep name, only when it is still the file noted: ok,
// or changed / keep_taken / no_rename / failed, after which whatever stands under the
// name stays (an original taken aside and found to be another file goes
// back where nothing stands; name_taken when something took the name in
// that instant, and both stay).  restore puts it back, never over
// anything: ok, name_taken (both stay) or failed.
reason keep(bag& b);
reason restore(const bag& b);

// A work directory (or a comparison place): made private when missing,
// held by its descriptor, found empty and private, and claimed by the
// claim inside it (host/dos/hidden.h): ok, or the reason it is not used
// (not_dir, not_empty, not_private, failed), and then let go.
reason open_work(const char* dir);
// Whether a held place still stands under its name.
bool in_place(const char* dir);
// A work directory's end: the claim and the directory go: ok.  not_empty:
// something is left in it, and it stays held for the caller to empty it,
// or, on the last try, the claim stays for the next run to clear; moved:
// it was moved or replaced meanwhile (what is left in it goes through its
// descriptor, and nothing is removed by its name); failed.  The place is
// let go but after a not_empty that is not the last try.
reason close_work(const char* dir, bool last_try);

// What the recovery at the start of a run found and did.
struct event {
    enum kind {
        restored,      // a file left hidden went back where nothing stood
        dropped,       // a file left hidden went: the bag holds all its mail
        name_taken,    // both stay: another file, with other mail, has the name
        not_restored,  // a file left hidden could not go back
        not_dropped,   // a file left hidden whose mail the bag holds could not go
        cleared,       // a claimed work directory or a packer's scratch
                       // directory was cleared
        not_cleared,   // a claimed work directory could not be cleared
        not_private,   // a claimed work directory is not ours to clear
        moved,         // a place was moved or replaced while it was cleared
        not_compared,  // both stay: the bag's mail could not be compared with the file's
        not_searched,  // a directory whose files could not be listed (path:
                       // the pattern); what it holds stays for a later run
    } what;
    std::string path;       // DOS text of the bag or directory
    std::string host_path;  // of the file left, for name_taken and not_compared
    std::string left;       // DOS text of the file left, for dropped
    // What the file left is, for name_taken and not_compared: a kept
    // original, a new bag taken away again, or a file of the private place,
    // which is a new bag before its swap and an original after it.
    enum left_kind { an_original, a_new_bag, a_left_file } left_is = a_left_file;
};
// Whether all the mail of the bag at `left` is also in the bag at `bag`
// (DOS texts): the caller's rule, which may unpack bags to tell, and says
// unknown when it could not (a tool that failed, a full disk, a Ctrl-C).
enum class mail { held, not_held, unknown };
using mail_rule = std::function<mail(const char* left, const char* bag)>;
// Puts right what an interrupted run left, only under the lock.  First the
// claimed work directories given, which hold only copies, are cleared, and
// those nobody claimed that are empty removed;
// then every file left hidden in the mail directory (a kept original, a
// new bag or an original in the private place, a file waiting there) is
// settled by its mail: dropped when the bag under its name holds it all,
// put back where nothing stands, otherwise it waits for the sysop in the
// private place (host/dos/hidden.h), out of the way of the bag's
// conversion; the packer's scratch directories go.
std::vector<event> recover_work(const std::vector<const char*>& work_dirs);
std::vector<event> recover_mail(const char* maildir, const mail_rule& holds);

}  // namespace safekeep
