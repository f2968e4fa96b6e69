#pragma once
// Unpacking of downloaded runtime archives (tar+gzip, zip, tar+Zstandard) with libarchive.
// Nothing is ever written outside the destination: entry names, hard-link and symbolic-link
// targets are checked against it, and no entry is written through a symbolic link.
#include <string>

#include "base/error.hpp"

namespace cv::ai {

enum class ArchiveKind { Tgz, Zip, Zst };

// Unpacks `archivePath` into the existing folder `dest`. An entry that would land outside
// it fails with "zip slip: <name>" (zip) or "tar slip: <name>" (tar).
Status extractArchive(const std::string& archivePath, const std::string& dest, ArchiveKind kind);

// True when `target` (already joined and cleaned) lies strictly inside `dest`.
bool pathInside(const std::string& dest, const std::string& target);
// `name` joined under `dest` and cleaned; a leading "/" in `name` does not escape `dest`.
std::string joinUnder(const std::string& dest, const std::string& name);

}  // namespace cv::ai
