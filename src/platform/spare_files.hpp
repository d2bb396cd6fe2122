// New files for atomic replacements made ahead of time, and replaced files let go of, both on a
// thread of their own. On some file systems what a replacement costs is mostly making the new
// file's inode (a scan past every inode freed in the last minutes) and freeing the old one's
// blocks (a discard the caller waits for); neither is needed on the caller's way.
//
// The files made ahead are unnamed (O_TMPFILE): nothing of them shows in any directory until the
// caller names one with its temporary name. Where the kernel or the file system cannot make
// them, take_unnamed_file answers an invalid descriptor and callers create named files as before.
#pragma once
#include <filesystem>

#include "platform/expected.hpp"
#include "platform/fs.hpp"

namespace tavrin::platform {

/// An unnamed regular file on the file system of `dir`, open for writing, mode 0600 (the umask
/// may narrow it): one made ahead when there is one, else one made now; another is then made
/// ahead for the next call. Invalid when none can be made.
UniqueFd take_unnamed_file(const std::filesystem::path& dir);

/// Gives the unnamed file `fd` the name `path`, which must not exist (EEXIST otherwise; a
/// symbolic link there is not followed), and answers it opened by that name for writing, so
/// that the descriptor names its file as one from creating it would (`fd` itself should that
/// open fail).
Result<UniqueFd> name_unnamed_file(UniqueFd fd, const std::filesystem::path& path);

/// Keeps what `path` names now (a link itself, not what it points to) from being freed when
/// `path` is replaced, until the handle is closed; invalid when nothing is there.
UniqueFd hold_file(const std::filesystem::path& path);

/// Closes `fd` on the background thread; at once when that thread cannot take it.
void release_later(UniqueFd fd);

}  // namespace tavrin::platform
