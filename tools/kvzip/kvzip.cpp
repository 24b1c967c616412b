// kvzip's library: the packer's every step, from the search to the files
// let go (kvzip.h says what it promises).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bag/bagwrite.h"
#include "bag/packahead.h"
#include "common/fd.h"
#include "common/scratch.h"
#include "common/ziptool.h"
#include "host/dos/dosfs.h"
#include "host/dos/hidden.h"
#include "host/host.h"
#include "host/sys/sysio.h"
#include "kvzip/kvzip.h"

namespace kvzip {

using namespace kvtool;

std::string dos_dir_of(const std::string& path) {
    return path.substr(0, path.find_last_of("\\/:") + 1);
}

namespace {

// One packing: what was asked and what was found on the way.
// The job as asked, and what was found on the way.
struct packing : job {
    explicit packing(const job& asked) : job(asked) {}
    std::string bag_dir, bag_name;              // host directory, name as given
    std::string bag;                            // host path of the new bag
    std::vector<bagwrite::file_to_pack> files;  // named as the search found them
    bool placed = false;                        // the new bag stands on its name
    int failure = exit_failed;                  // the exit code of a failed step
};

// Each step that can fail says why in `*err` (`fail`); pack_files and make_bag,
// where the exit code is decided, log it once (`failed`).

bool exists(const std::string& host_path) {
    struct stat st;
    return lstat(host_path.c_str(), &st) == 0;
}

bool place_bag(packing& j, std::string* err) {
    std::string dir, existing;
    if (!host::dos::map_parent(j.bag_dos.c_str(), dir, j.bag_name))
        return fail(err, j.bag_dos + ": directory not found");
    if (!host::dos::valid_name(j.bag_name.c_str()))
        return fail(err, j.bag_dos + ": not a DOS file name");
    if (host::dos::lookup_nocase(dir, j.bag_name, existing))
        return fail(err, j.bag_dos + ": already exists, not added to");
    j.bag_dir = absolute(dir);
    j.bag = j.bag_dir + "/" + j.bag_name;
    return true;
}

// The files a DOS program would find.  Two names equal ignoring case would
// make a bag no DOS unpacker can extract.
bool collect(packing& j, std::string* err) {
    std::string dir, last;
    if (!host::dos::map_parent(j.pattern_dos.c_str(), dir, last))
        return fail(err, j.pattern_dos + ": directory not found");
    dir = absolute(dir);
    host::ffblk blk;
    std::map<std::string, std::string> seen;  // upper-case name -> name
    for (int r = host::findfirst(j.pattern_dos.c_str(), &blk, 0); r == 0;
         r = host::findnext(&blk)) {
        auto [it, fresh] = seen.emplace(host::ascii_upper(blk.ff_name), blk.ff_name);
        if (!fresh)
            return fail(err, j.pattern_dos + ": files " + it->second + " and " + blk.ff_name +
                                 " have the same name");
        j.files.push_back({blk.ff_name, dir + "/" + blk.ff_name,
                           dos_join(dos_dir_of(j.pattern_dos), blk.ff_name)});
    }
    // A directory that could not be listed is no empty one.
    if (blk.ff_error != host::no_more_files)
        return fail(err, j.pattern_dos + ": cannot search its directory");
    if (j.files.empty()) return fail(err, j.pattern_dos + ": no files match");
    return true;
}

// The bag is made in a hidden scratch directory of ours beside it, under a
// name of ours, and moved onto its own name, never replacing anything,
// once it has been written and checked.  Whatever a failure leaves there
// is ours to remove.  The packed files stay until the bag is in its place.
constexpr const char* scratch_bag = "NEW.ZIP";

// Held by its descriptor from the moment it is made: whatever is renamed
// meanwhile, the bag is written, tested and moved from that very directory.
bool make_temp_dir(const packing& j, scratch_dir& temp, std::string* err) {
    return make_scratch_dir(j.bag_dir, host::dos::kvzip_scratch_prefix,
                            j.bag_dos + ": cannot make a temporary directory beside it", temp, err);
}

// Emptied, when it must be, through the directory itself: a link put in
// its place meanwhile leads nowhere.
bool remove_temp_dir(scratch_dir& temp, std::string* err) {
    return remove_scratch_dir(temp, "cannot remove the temporary directory " + temp.path, err);
}

void log_added(const bagwrite::writer& w) {
    log_line(" Adding: " + w.entries().back().name + " (" +
             bagwrite::packing_note(w.entries().back().packed) + ")");
}

// The files packed in turn, each straight into the bag.
bool add_in_turn(const packing& j, bagwrite::writer& w, std::string* err) {
    for (const bagwrite::file_to_pack& f : j.files) {
        if (!w.add(f, err)) return false;
        log_added(w);
    }
    return true;
}

// The files packed on several threads, ahead of the bag, which takes them
// in the same order: the same bag, sooner.  Packed bytes wait in the
// scratch directory when they are too many to hold.
bool add_ahead(const packing& j, const std::string& temp, unsigned threads, bagwrite::writer& w,
               std::string* err) {
    packahead::pool pool(j.files, temp, threads);
    // Where no thread could be started (the user's process limit), the
    // files are packed in turn: the same bag.
    if (!pool.running()) return add_in_turn(j, w, err);
    while (auto p = pool.next()) {
        if (!w.add(*p, err)) return false;
        log_added(w);
    }
    return true;
}

// Every file packed into the new bag, each logged with how it was packed.
bool write_bag(const packing& j, const std::string& temp, std::vector<bagwrite::entry>& entries,
               std::string* err) {
    const std::string made = temp + "/" + scratch_bag;
    fd_owner out(open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.get() < 0)
        return fail(err, j.bag_dos + ": cannot make the new bag: " + std::strerror(errno));
    bagwrite::writer w(out.get(), j.bag_dos, temp);
    const unsigned threads = packahead::threads_for(j.files.size());
    if (!(threads > 1 ? add_ahead(j, temp, threads, w, err) : add_in_turn(j, w, err))) return false;
    if (!w.finish(err)) return false;
    if (close(out.release()) != 0)
        return fail(err, j.bag_dos + ": cannot write the new bag: " + std::strerror(errno));
    entries = w.entries();
    return true;
}

// Before anything is replaced: our reader finds exactly what was packed, and
// Info-ZIP's unzip, a decoder of its own, tests every entry.  An unzip that
// could not be run makes the failure exit_no_program.
bool test_new_bag(packing& j, const std::string& temp, const std::vector<bagwrite::entry>& entries,
                  std::string* err) {
    std::string why;
    if (!bagwrite::compare_with_packed(temp + "/" + scratch_bag, entries, &why))
        return fail(err, j.bag_dos + ": the new bag is not what was packed: " + why);
    run_options opt;
    opt.cwd = temp;
    run_result r = run_program({j.unzip, "-tqq", std::string("./") + scratch_bag}, opt);
    if (r.ok()) return true;
    if (r.how == run_result::ending::not_started) j.failure = exit_no_program;
    return fail(err, j.bag_dos + ": test of the new bag failed: " + describe(r, "unzip"));
}

// The bag's directory entry reaches the disk too: a bag whose name may be
// lost at a power cut is not made, and the caller keeps its original.
bool sync_dir(const packing& j, std::string* err) {
    fd_owner dir(open(j.bag_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || fsync(dir.get()) != 0)
        return fail(err,
                    j.bag_dos + ": cannot flush its directory to disk: " + std::strerror(errno));
    return true;
}

bool move_into_place(packing& j, const std::string& temp, std::string* err) {
    const std::string made = temp + "/" + scratch_bag;
    // keltavox's own way of renaming without replacing, so that a file
    // system where it works is one where both work.
    if (const int e = host::dos::rename_noreplace(made, j.bag))
        return fail(err, j.bag_dos + ": cannot put the new bag in place: " + std::strerror(e));
    j.placed = true;
    return sync_dir(j, err);
}

int make_bag(packing& j) {
    std::string err;
    scratch_dir scratch;
    if (!make_temp_dir(j, scratch, &err)) return failed(err);
    const std::string temp = scratch.via();
    std::vector<bagwrite::entry> entries;
    int rc = exit_ok;
    if (!write_bag(j, temp, entries, &err) || !test_new_bag(j, temp, entries, &err) ||
        !move_into_place(j, temp, &err))
        rc = failed(err, j.failure);
    // What we leave behind is a failure of ours like any other.
    if (!remove_temp_dir(scratch, &err)) rc = failed(err, rc == exit_ok ? exit_failed : rc);
    return rc;
}

// Only a bag checked in its place lets the files go.
bool remove_packed(const packing& j, std::string* err) {
    for (const bagwrite::file_to_pack& f : j.files)
        if (unlink(f.host.c_str()) != 0 && errno != ENOENT)
            return fail(err, f.shown + ": packed but not removed: " + std::strerror(errno));
    return true;
}

// After a failure: the bag we put in place goes, unless it is the only copy
// of a file already removed.  A bag that stood there before us is not ours.
// False with why when a bag of ours stays.
bool discard_bag(const packing& j, std::string* err) {
    if (!j.placed) return true;
    for (const bagwrite::file_to_pack& f : j.files)
        if (!exists(f.host)) return fail(err, j.bag_dos + ": kept, it holds files already removed");
    if (unlink(j.bag.c_str()) != 0)
        return fail(err, j.bag_dos + ": cannot remove the failed bag: " + std::strerror(errno));
    return true;
}

int pack_files(packing& j) {
    log_line("KVZIP: Creating " + j.bag_dos);
    std::string err;
    if (!place_bag(j, &err) || !collect(j, &err)) return failed(err);
    int rc = make_bag(j);
    if (rc == exit_ok) log_line(" Testing: OK");
    // A log that lost lines fails the bag before the files go, like any
    // other step.
    if (rc == exit_ok && log_lost()) rc = exit_failed;
    if (rc == exit_ok && !remove_packed(j, &err)) rc = failed(err);
    if (rc != exit_ok) {
        if (!discard_bag(j, &err)) log_error(err);
        return rc;
    }
    log_line("KVZIP: " + files(j.files.size()) + " packed");
    return exit_ok;
}

}  // namespace

int pack(const job& given) {
    packing j(given);
    return pack_files(j);
}

}  // namespace kvzip
