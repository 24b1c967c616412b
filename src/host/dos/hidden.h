// Every hidden name Keltavox and its tools put on the disk: who makes each
// and who clears it.  Names beginning with "." are never yielded by a DOS
// directory search, so no DOS program sees them and no bag pattern matches
// them; the private place is a directory, which a search for files never
// yields either.
#pragma once

#include <string_view>

namespace host::dos {

// DIR\KVOXNEW.$$$: the private place (mode 0700) beside a bag where the
// packer makes the bag's new one, DIR\KVOXNEW.$$$\NAME.  safekeep makes it
// for a conversion (or the recovery, for a file that must wait there,
// below) and removes it when nothing is left in it; what a run cut short
// left there is settled by the next run's recovery.
inline constexpr const char* new_place = "KVOXNEW.$$$";

// DIR\.kvkeep.NAME: a bag's original, kept hidden for the instant of the
// rename that puts its new bag under NAME, where the file system cannot
// swap.  safekeep's swap makes and drops it; one a run cut short left is
// settled by the next run's recovery.
inline constexpr std::string_view keep_prefix = ".kvkeep.";

// DIR\.kvnew.NAME: a new bag taken away again so that its original can go
// back; safekeep makes it and removes it at once.  One a run cut short left
// is settled by the next run's recovery.
inline constexpr std::string_view aside_prefix = ".kvnew.";

// DIR\KVOXNEW.$$$\.kvkeep.NAME, .kvnew.NAME, .kvleft.NAME: a file an
// interrupted run left (a kept original, a new bag taken away again, a file
// of the private place: either) whose mail the bag under NAME does not hold,
// or could not be told to.  The recovery moves it there, never over
// anything, so that it waits for the sysop out of the way of NAME's
// conversions; every run's recovery settles it again by its mail (drops
// it once NAME holds its mail, puts it back when nothing stands under
// NAME) and reports it while it waits.
inline constexpr std::string_view left_prefix = ".kvleft.";

// \NAME\.kvwork: the empty file inside a work directory or a comparison
// place (\KVOXWRK.$$$, \KVOXCMP.$1$, ...) that claims it for a run, made
// once the directory is held (dosfs.h) and found private and empty.  Inside
// the place, only the run's user reaches it: no DOS clean-up in the drive's
// root (DEL C:\*.$$$, DEL C:\*.*, REN) takes it away.  safekeep makes it and
// removes it with the place; the next run's recovery clears a claimed
// place a run cut short left.  A directory search never yields it, and the
// packer never packs it.
inline constexpr const char* claim_name = ".kvwork";

// \.kvwork.NAME: the empty file beside work directory \NAME by which an
// earlier version claimed it.  Nothing makes it any more; the recovery
// still clears a directory so claimed, then drops the claim.
inline constexpr std::string_view work_prefix = ".kvwork.";

// DIR\.kvzip-XXXXXX: kvzip's scratch directory beside the bag it makes.
// kvzip makes and removes it; one a kvzip that was stopped left, in a mail
// directory or in its private place, is cleared by keltavox (at the end of
// the conversion, or by the next run's recovery).
inline constexpr const char* kvzip_scratch_prefix = ".kvzip-";

// DIR\.kvunzip-XXXXXX: kvunzip's scratch directory inside the directory it
// unpacks into.  kvunzip makes and removes it; one a kvunzip that was
// stopped left is cleared with the work directory it stands in.
inline constexpr const char* kvunzip_scratch_prefix = ".kvunzip-";

}  // namespace host::dos
