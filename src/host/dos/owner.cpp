// The run's user: a run started as root works on a drive with the rights of
// the drive's owner, so that nothing another program of that user puts in
// its way (a link where a work directory stood) can make it reach what the
// owner could not.  Only the right to give a new bag the original's owner
// and group is kept, and no program it starts inherits it.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "host/dos/dosfs.h"
#include "host/dos/fs_internal.h"
#include "host/host.h"

namespace host {
namespace {

// The kernel's capability sets of this process, in its 64-bit layout.
struct cap_sets {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
};

bool get_caps(cap_sets& c) {
    __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &head, c.data) == 0;
}

bool set_caps(const cap_sets& c) {
    __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &head, c.data) == 0;
}

constexpr __u32 chown_bit = 1u << CAP_CHOWN;  // CAP_CHOWN lies in the first word

// The owner and group of a drive's root, looked at without following a
// link.
bool owner_of(const std::string& dir, uid_t& uid, gid_t& gid) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) return false;
    uid = st.st_uid;
    gid = st.st_gid;
    return true;
}

// Root's rights for this process, CAP_CHOWN aside, are gone for good: the
// user, group and groups are the owner's in all three slots, the permitted
// set holds CAP_CHOWN alone, and the inheritable set (so also the ambient
// one) is empty, so that a program started gets nothing.
bool become(uid_t uid, gid_t gid) {
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return false;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
        return false;
    cap_sets keep;
    keep.data[0].permitted = keep.data[0].effective = chown_bit;
    if (!set_caps(keep) || ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return false;
    // Nothing the children run gains rights (a set-user-ID program, file
    // capabilities); the owner's other programs cannot trace us to use ours.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return false;
    // Checked, not trusted: every id is the owner's, CAP_CHOWN alone is left.
    uid_t r, e, s;
    gid_t rg, eg, sg;
    cap_sets now;
    return ::getresuid(&r, &e, &s) == 0 && r == uid && e == uid && s == uid &&
           ::getresgid(&rg, &eg, &sg) == 0 && rg == gid && eg == gid && sg == gid &&
           ::getgroups(0, nullptr) == 0 && get_caps(now) && now.data[0].permitted == chown_bit &&
           now.data[0].effective == chown_bit && now.data[0].inheritable == 0 &&
           now.data[1].permitted == 0 && now.data[1].effective == 0 && now.data[1].inheritable == 0;
}

}  // namespace

namespace fs {

bool may_give_away() {
    cap_sets now;
    return ::geteuid() == 0 || (get_caps(now) && (now.data[0].effective & chown_bit) != 0);
}

}  // namespace fs

int act_as_drive_owner(char drive) {
    if (::geteuid() != 0) return 0;
    const std::string root = dos::drive_root(drive);
    if (root.empty()) return 0;  // nothing of it to touch: the run finds no mail there
    uid_t uid;
    gid_t gid;
    if (!owner_of(root, uid, gid)) return -1;
    if (uid == 0) return 0;
    // The work directories lie in the current drive's root: a root that
    // another user owns is one that user's programs can change under us.
    const std::string here = dos::drive_root(dos::current_drive());
    if (here != root) {
        uid_t here_uid;
        gid_t here_gid;
        if (!owner_of(here, here_uid, here_gid)) return -1;
        if (here_uid != uid) return 1;
    }
    return become(uid, gid) ? 0 : -1;
}

}  // namespace host
