/*
 * Installs uv and then the front end into one managed folder. installWebUI first fetches uv when
 * its binary is missing: download, digest check, unpacking, and a rename into place. It then runs
 * "uv tool install" and writes the marker file last. webUIInstalled needs both launcher and
 * marker, so an install cut short at any step is tried again by the next call, which reuses a uv
 * already placed.
 */
#include "webui/install.hpp"

#include <fmt/core.h>

#include <filesystem>

#include "ai/staging.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "platform/file_system.hpp"

namespace cv::webui {
namespace fs = std::filesystem;

namespace {

constexpr size_t kOutputTail = 400;

// Keeps the end of the output, where a failing command usually says why: of 1000 bytes with n =
// 400, the part from offset 600.
std::string lastBytes(const std::string& text, size_t n) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link is not taken for a regular file; a missing
  // path gives false.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

Status runToolInstall(const Context& ctx, platform::ProcessRunner& runner, const WebUIPaths& paths,
                      const UvRelease& release, const WebUIInstallOptions& opts) {
  platform::ProcessSpec spec;
  spec.argv = {paths.uv, "tool", "install", "--python", opts.pythonVersion, "open-webui==" + release.webuiVersion};
  spec.env = uvEnvironment(paths);
  spec.hideWindow = true;
  // The limit is laid over the caller's context and covers the whole run of uv.
  auto res = runner.run(ctx.withTimeout(opts.toolInstallLimit), spec);
  // Two kinds of failure: here the run gave no result; below, uv ran but its status is bad, and
  // then its output helps.
  if (!res) return failWrap("uv tool install open-webui", res.error());
  if (auto st = res->status(); !st)
    return fail(fmt::format("uv tool install open-webui: {}: {}", st.error().message(), lastBytes(res->output, kOutputTail)));
  return ok();
}

}  // namespace

Status installUv(const Context& ctx, const WebUIPaths& paths, const UvRelease& release,
                 const WebUIInstallOptions& opts) {
  if (release.url.empty() || release.sha256.empty()) return fail("uv release missing url/sha256");
  auto downloaded = ai::downloadHashed(ctx, release.url, paths.dir, "uv-dl-", nullptr, opts.download);
  if (!downloaded) return fail(downloaded.error());
  // Compared before anything is unpacked, and as plain text: the same digest in upper case is a
  // mismatch.
  if (downloaded->sha256 != release.sha256)
    return fail(fmt::format("uv sha256 mismatch: got {} want {}", downloaded->sha256, release.sha256));

  auto kind = endsWith(release.url, ".zip") ? ai::ArchiveKind::Zip : ai::ArchiveKind::Tgz;
  auto staged = ai::unpackStaged(downloaded->path, paths.dir, kind);
  if (!staged) return failWrap("extract uv", staged.error());
  // `binPath` comes from the release, so it is resolved against the staging folder and refused
  // when it leads outside.
  auto binary = ai::stagedPath(*staged, release.binPath, "uv");
  if (!binary) return fail(binary.error());
  if (!isRegularFile(*binary)) {
    return fail(fmt::format("uv binary not found at {} after extract: {}", ai::joinUnder(paths.dir, release.binPath),
                            "not a regular file"));
  }
  // The mode is set before the rename, so the file under its final name is executable from the
  // start.
  if (auto st = platform::setFileMode(*binary, 0755); !st) return failWrap("chmod uv", st.error());
  // The binary appears under its name only once it is whole.
  if (auto st = platform::renameReplacing(*binary, paths.uv); !st) return failWrap("place uv", st.error());
  return ok();
}

Status installWebUI(const Context& ctx, platform::ProcessRunner& runner, const WebUIPaths& paths,
                    const InstallStep& step, const UvRelease& release, const WebUIInstallOptions& opts) {
  auto report = [&](const char* state) {
    if (step) step(state);
  };
  if (auto st = ensureDir(paths.dir, 0755); !st) return failWrap("mkdir managed webui dir", st.error());
  const bool installed = webUIInstalled(paths);
  // Checked before any download, because the version becomes part of uv's package argument. An
  // existing install skips this, as it will not use the version.
  if (!installed && !plainPackageVersion(release.webuiVersion)) {
    return fail(fmt::format("uv release pins no usable open-webui version ({})", goQuote(release.webuiVersion)));
  }
  // Any regular file already at this path is kept, whichever release it came from.
  if (!isRegularFile(paths.uv)) {
    report("downloading");
    if (auto st = installUv(ctx, paths, release, opts); !st) return failWrap("install uv", st.error());
  }
  // An installed front end is left at its version even when the release pins another; at most a
  // missing uv was put back above.
  if (installed) return ok();

  report("installing");
  // A launcher left by an earlier, failed install must not count once this one fails.
  std::error_code ec;
  // The marker can be left alone when the launcher has gone. If it stayed, webUIInstalled would
  // turn true as soon as uv wrote a launcher, even in a run that then fails.
  fs::remove(paths.installedMarker, ec);
  if (auto st = runToolInstall(ctx, runner, paths, release, opts); !st) {
    fs::remove(paths.launcher, ec);
    return st;
  }
  // A zero exit status alone does not prove that the launcher was made.
  if (!isRegularFile(paths.launcher)) return fail(fmt::format("open-webui not found after install at {}", paths.launcher));
  // Must stay the last step: from here on webUIInstalled reports true.
  if (auto st = writeFileAtomic(paths.installedMarker, release.webuiVersion + "\n", 0644); !st)
    return failWrap("mark install complete", st.error());
  return ok();
}

}  // namespace cv::webui
