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
// The conventions on the disk: a bag DIR\NAME is kept, hidden, as
// DIR\.kvkeep.NAME while its new bag is made; a work directory \NAME in use
// is claimed by the empty file \.kvwork.NAME beside it.  Names beginning
// with "." are never yielded by a directory search, so no DOS program sees
// them.  Everything here reaches the machine through the host layer.
#pragma once

#include <string>
#include <vector>

#include "host.h"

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
    failed,       // the file system refused
};

// Locks the mail directory, then the work directories of the current drive
// (the root that holds them), without waiting.  ok, busy or failed.  The
// locks last until the process ends.
reason lock(const char* maildir);

// A bag under conversion.
struct bag {
    bag(const char* path, bool in_private_place);
    const char* path;        // the bag's DOS text
    bool private_place;      // in a work directory of this run's own
    std::string keep_path;   // DOS text of its keep, once it is known
    host::file_id before{};  // the bag as the unpacker is given it
    host::file_id kept{};    // the kept original, right after it was hidden
    host::file_id made{};    // the new bag, as the packer left it
};

// Before the unpacker runs: what the bag is.  missing, twin or keep_taken
// leave it alone.
reason note(bag& b);
// Hides the original under its keep name, only when it is still the file
// noted: ok, or changed / keep_taken / failed, after which
// whatever stands under the name stays (an original taken aside and found
// to be another file goes back where nothing stands; name_taken when
// something took the name in that instant, and both stay).
reason keep(bag& b);
// After the packer made a new bag that passed its checks: notes the new
// bag.  Then settle: when the kept original is still exactly what was
// hidden, the new bag gets its mode and owner and the original is dropped
// (ok).  Otherwise changed: the new bag, which holds only copies of the
// original's files, is taken away again and the original goes back under
// its name; when something else has the name by then, both stay and
// `restored` is false (it is true when no original is left hidden).
reason made(bag& b);
reason settle(bag& b, bool& restored);
// After a failed pack: the original goes back under its name, never over
// anything: ok, name_taken (both stay) or failed.  Only in a private work
// directory, where nobody else writes, does it replace what the packer left.
reason restore(const bag& b);
// The host path of the bag's keep, for the message that names it.
std::string keep_host_path(const bag& b);

// A work directory: usable (made private when missing) and claimed, or the
// reason it is not used.
reason open_work(const char* dir);
// Drops the claim of a work directory that was removed.
void release(const char* dir);

// What the recovery at the start of a run found and did.
struct event {
    enum kind {
        restored,     // a kept original went back under its name
        name_taken,   // a kept original could not: another file has its name
        not_restored, // a kept original could not go back for another reason
        cleared,      // a claimed work directory or a packer's scratch
                      // directory was cleared
        not_cleared,  // a claimed work directory could not be cleared
        not_private,  // a claimed work directory is not ours to clear
    } what;
    std::string path;       // DOS text of the bag or directory
    std::string host_path;  // of the keep, for name_taken
};
// Puts right what an interrupted run left: every kept original in the mail
// directory, the packer's scratch directories there, and the claimed work
// directories given.  Only under the lock.
std::vector<event> recover(const char* maildir, const std::vector<const char*>& work_dirs);

}  // namespace safekeep
