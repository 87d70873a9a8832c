// The engine's files on disk: owner-only, replaced whole, never written through a
// link or a file someone else put in place.
//
// Every file the engine rewrites (the secrets, the simulated terminal's state,
// the calendar cache) goes through `replace_file`: a temporary file beside the
// target, created with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600, written, synced
// and renamed over the target, so a reader sees the old file or the new one and
// a planted symlink or file at the temporary name is removed, never followed.
// Failures are std::system_error naming the file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace selvarin::files {

// Creates `path` exclusively (a leftover from an interrupted earlier write is
// unlinked first; a link is removed, never followed), mode exactly 0600, and
// fills and syncs it. On failure nothing is left at `path`.
void write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces `target` whole with `bytes` by write-temp, fsync, rename; `tmp` is the
// temporary's path (by default `target` with ".tmp" appended) and must be in the
// same directory. The directory is synced afterwards. On failure `target` is
// unchanged and no temporary is left.
void replace_file(const std::filesystem::path& target, std::string_view bytes,
                  const std::filesystem::path& tmp = {});

// The whole content of a file.
std::string read_file(const std::filesystem::path& path);

// Makes a rename or link in `dir` durable; best effort.
void sync_directory(const std::filesystem::path& dir);

// Creates `dir` (and missing parents) with mode 0700 whatever the umask. An
// existing directory is left as it is. Throws std::filesystem::filesystem_error
// when it cannot be made (a file standing in the way, no permission).
void create_private_directory(const std::filesystem::path& dir);

// Takes the group and other bits off an existing file or directory; true when
// there were any. Never follows a symlink.
bool restrict_to_owner(const std::filesystem::path& path);

// Moves `file` aside to "<file>.<label>-<UTC time stamp>" (with "-2", "-3", …
// when that name is taken), never replacing an existing file, and returns the
// new path. Throws std::system_error when it cannot be moved.
std::filesystem::path set_aside(const std::filesystem::path& file, std::string_view label,
                                std::chrono::system_clock::time_point now);

}  // namespace selvarin::files
