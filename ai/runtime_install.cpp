/*
 * Asks the control server for a runtime release and installs one into the managed folder.
 * installOllama() downloads to a temporary file and compares the digest, then either renames that
 * file to the binary's name or unpacks it into staging and merges the result into the folder. The
 * order matters: checks that can fail run before the managed folder's contents are touched, and
 * the binary moves last. An earlier runtime therefore keeps its binary until the new one's other
 * files are in place.
 */
#include "ai/runtime_install.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <optional>

#include "ai/archive.hpp"
#include "ai/paths.hpp"
#include "ai/staging.hpp"
#include "ai/verified_download.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/client.hpp"
#include "net/http.hpp"
#include "platform/file_system.hpp"

namespace cv::ai {
namespace fs = std::filesystem;

namespace {

struct ArchiveStep {
  ArchiveKind kind;
  const char* verb;
};

// No value stands for a plain binary as well as for an unknown type; installOllama() tells the two
// apart. The verb becomes the prefix of an unpack error, as in "untar: ...".
std::optional<ArchiveStep> archiveStep(const std::string& archive) {
  if (archive == "tgz") return ArchiveStep{ArchiveKind::Tgz, "untar"};
  if (archive == "zip") return ArchiveStep{ArchiveKind::Zip, "unzip"};
  if (archive == "zst") return ArchiveStep{ArchiveKind::Zst, "unzst"};
  return std::nullopt;
}

// "move into place <target>: <reason>".
std::unexpected<Error> failMoveIntoPlace(const std::string& target, const Error& err) {
  return failWrap("move into place " + target, platform::systemReason(err));
}

// Does not follow links: a link to a folder gives false, as does a missing path. mergeInto()
// relies on this so that it does not write through a link into a folder elsewhere.
bool isRealFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Moves what `from` holds into `to`, entry by entry. A folder the archive shares with the
// managed folder (such as "models", where the user's models live) is merged, never removed:
// only the paths the archive itself holds are replaced. `last` (the binary) is skipped
// here, so it can appear once everything else is in place.
Status mergeInto(const fs::path& from, const fs::path& to, const fs::path& last) {
  std::error_code ec;
  std::vector<fs::path> entries;
  // The paths are collected first because the renames below take entries out of the folder, which
  // must not happen while it is being iterated.
  for (auto& e : fs::directory_iterator(from, ec)) entries.push_back(e.path());
  if (ec) return fail(fmt::format("read {}: {}", from.string(), ec.message()));
  for (const auto& entry : entries) {
    if (entry == last) continue;
    fs::path target = to / entry.filename();
    if (isRealFolder(entry)) {
      if (!isRealFolder(target)) {
        // A file or link in the folder's way is a path the archive names: it gives way.
        fs::remove(target, ec);
        // A folder without the binary moves whole in one rename. One that holds it has to be
        // created and merged instead, or the binary would go along too early: for "bin/ollama" and
        // "lib/libx.so", "lib" is renamed while "bin" is made new and entered.
        if (!pathInside(entry.string(), last.string())) {
          if (auto st = platform::renameReplacing(entry.string(), target.string()); !st)
            return failMoveIntoPlace(target.string(), st.error());
          continue;
        }
        if (auto st = ensureDir(target.string(), 0755); !st) return st;
      }
      if (auto st = mergeInto(entry, target, last); !st) return st;
      continue;
    }
    // Putting a file here would mean deleting a folder that may hold user data, so the install
    // stops. The new binary is still in staging at this point and the installed one stays as it
    // was.
    if (isRealFolder(target))
      return fail(fmt::format("{} is a folder and the runtime has a file there; not replaced", target.string()));
    if (auto st = platform::renameReplacing(entry.string(), target.string()); !st)
      return failMoveIntoPlace(target.string(), st.error());
  }
  return ok();
}

// Moves the unpacked runtime from `staging` into `dir` with the binary last.
Status moveIntoPlace(const std::string& staging, const std::string& dir, const std::string& stagedBinary) {
  if (auto st = mergeInto(staging, dir, stagedBinary); !st) return st;
  // Carries the binary's place inside staging over to the managed folder: "<staging>/bin/ollama"
  // becomes "<dir>/bin/ollama". Its parent folder exists by now, because mergeInto() creates each
  // missing folder on the way to the binary.
  fs::path target = fs::path(dir) / fs::path(stagedBinary).lexically_relative(staging);
  if (auto st = platform::renameReplacing(stagedBinary, target.string()); !st)
    return failMoveIntoPlace(target.string(), st.error());
  return ok();
}

}  // namespace

Result<RuntimeRelease> fetchRuntimeRelease(const Context& ctx, const std::string& baseURL, const std::string& token,
                                           const RuntimePlatform& platform) {
  net::ClientOptions co;
  co.timeout = std::chrono::seconds(15);
  net::Client client(co);
  net::ClientRequest req;
  req.url = fmt::format("{}/api/ai-runtime?os={}&arch={}", baseURL, net::urlEncodeQueryValue(platform.os),
                        net::urlEncodeQueryValue(platform.arch));
  req.headers.set("Authorization", "Bearer " + token);
  auto res = client.fetch(ctx, req);
  if (!res) return fail(res.error());
  // Gets its own message because the server answers 404 when it has no release for this platform,
  // which is not a broken request.
  if (res->status == 404) return fail(fmt::format("no ollama runtime published for {}/{}", platform.os, platform.arch));
  if (res->status != 200) return fail(fmt::format("ai-runtime HTTP {}", res->status));
  return parseRuntimeRelease(res->body);
}

Result<std::string> installOllama(const Context& ctx, const InstallProgress& progressIn, const std::string& version,
                                  const std::string& url, const std::string& sha256, const std::string& archive,
                                  const std::string& binPath, const InstallOptions& opts) {
  // A null callback is replaced by one that does nothing, so the steps below can report without
  // checking.
  InstallProgress progress = progressIn ? progressIn : [](const std::string&, int, const std::string&) {};
  if (url.empty() || sha256.empty()) return fail("runtime release missing url/sha256");
  std::optional<ArchiveStep> step = archiveStep(archive);
  // Checked before the download, so an unusable release costs no traffic.
  if (!step && !archive.empty() && archive != "none") return fail(fmt::format("unknown archive type {}", goQuote(archive)));

  const std::string dir = opts.dir.empty() ? managedOllamaDir() : opts.dir;
  const std::string managedPath = (fs::path(dir) / ollamaProgramName()).string();
  // Must come before the download, whose temporary file is written into this folder. Staging is
  // made there too, which lets files be put in place by renaming rather than copying.
  if (auto st = ensureDir(dir, 0755); !st) return failWrap("mkdir managed dir", st.error());
  progress("downloading", 0, "Downloading Ollama " + version);

  auto downloaded = downloadHashed(
      ctx, url, dir, "ollama-dl-", [&](int percent) { progress("downloading", percent, ""); },
      {.idleTimeout = opts.idleTimeout, .pieceSize = opts.pieceSize});
  if (!downloaded) return fail(downloaded.error());
  const std::string& tmpPath = downloaded->path;
  const std::string& got = downloaded->sha256;
  // Nothing has been unpacked or placed yet, so a mismatch leaves the installed runtime as it was.
  if (!equalFold(got, sha256)) return fail(fmt::format("sha256 mismatch for {}: got {} want {}", url, got, sha256));

  progress("installing", 100, "Installing…");
  std::string binary;
  if (!step) {
    if (auto st = platform::renameReplacing(tmpPath, managedPath); !st) return failWrap("place binary", st.error());
    // The temporary file now carries its final name, so its automatic removal is called off.
    downloaded->removal.release();
    binary = managedPath;
  } else {
    auto staging = unpackStaged(tmpPath, dir, step->kind);
    if (!staging) return failWrap(step->verb, staging.error());
    // A bin path that leads out of staging, such as "../../etc/ollama", is refused here, before
    // anything moves.
    auto stagedBinary = stagedPath(*staging, binPath, "runtime");
    if (!stagedBinary) return fail(stagedBinary.error());
    const std::string& staged = *stagedBinary;
    binary = joinUnder(dir, binPath);
    std::error_code ec;
    // Looks in staging, so an archive without the binary fails before the managed folder changes.
    // The message names the final path, where the binary was expected to end up.
    if (!fs::is_regular_file(staged, ec)) return fail(fmt::format("ollama binary not found after unpack at {}", binary));
    // Set while still in staging, so that the binary is already executable when it appears under
    // its final name.
    if (auto st = platform::setFileMode(staged, 0755); !st) return failWrap("chmod binary", st.error());
    if (auto st = moveIntoPlace(staging->path, dir, staged); !st) return fail(st.error());
  }
  // The plain binary branch has not set the mode yet; for an archive this repeats it on the moved
  // file.
  if (auto st = platform::setFileMode(binary, 0755); !st) return failWrap("chmod binary", st.error());
  std::error_code ec;
  if (!fs::exists(binary, ec) || fs::is_directory(binary, ec))
    return fail(fmt::format("ollama binary not found after unpack at {}", binary));
  CV_LOG("[ai] installed ollama {} at {}", version, binary);
  return binary;
}

}  // namespace cv::ai
