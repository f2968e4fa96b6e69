#pragma once
// File helpers with errors as values. Missing files are told apart from unreadable ones,
// because callers treat "absent" and "cannot read" differently.
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace cv {

// Matched with Error::is: the file or folder does not exist.
const Error& errNotExist();

Result<std::string> readFile(const std::string& path);
// Writes path + ".tmp" with `mode`, flushes it to disk and renames it over `path`.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);
// Writes `data` in place (create or truncate) with `mode`.
Status writeFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// Adds `data` at the end of the file; a new file gets `mode`.
Status appendFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// Creates the folder and its parents; new folders get `mode`.
Status ensureDir(const std::string& path, mode_t mode = 0755);
bool fileExists(const std::string& path);
Result<int64_t> fileSize(const std::string& path);
// When the file is at least `limit` bytes: removes path + ".old" and renames the file to it.
// Returns true when it rotated.
Result<bool> rotateIfLarge(const std::string& path, int64_t limit);
// The text of errno `err`, as the system gives it.
std::string errnoText(int err);
// "op path: reason", with errNotExist as the cause for ENOENT.
Error pathError(std::string_view op, const std::string& path, int err);

}  // namespace cv
