// Making a database file that does not exist yet, in one step.
//
// Set up statement by statement in place, a new file waits for the disk at
// every commit (the journal, its directory, the file), tens of milliseconds
// each on a busy disk, and a crash in between leaves a file that is neither
// empty nor complete. Here the file is set up under a temporary name beside
// it, without waiting for the disk, then synced once and moved into place
// (never over a file that appeared meanwhile) and the directory synced: a
// crash leaves either no file at the path or the complete one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace selvarin::sqlite {

// Creates the database at `path` by running `setup` (SQL, several statements
// allowed; a page size or journal mode goes first) when no file is there.
// False when a file was there already (or appeared meanwhile), which is left
// as it is. Throws sqlite::Error when the file cannot be made; nothing is
// left behind then.
bool create_new_database(const std::filesystem::path& path, const std::string& setup);

class Connection;

// The same, with the setup run as a function of the new file's connection, for
// statements that bind values.
bool create_new_database(const std::filesystem::path& path,
                         const std::function<void(Connection&)>& setup);

}  // namespace selvarin::sqlite
