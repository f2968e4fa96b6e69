/*
 * Fetches a URL into a temporary file and hashes the bytes as they are written, so the file need
 * not be read again. downloadHashed puts the new file under a RemoveOnExit before anything is
 * fetched, then streamInto sends the request and runs the copy loop. Comparing the hash with an
 * expected one is left to the caller.
 */
#include "ai/verified_download.hpp"

#include <fmt/core.h>

#include <filesystem>

#include "net/client.hpp"
#include "net/crypto.hpp"
#include "platform/file_system.hpp"

namespace cv::ai {

RemoveOnExit::~RemoveOnExit() {
  // An empty path marks a guard that was released or moved from.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Streams the body into `file` and gives its lower-case hex SHA-256.
Result<std::string> streamInto(const Context& ctx, const std::string& url, platform::File& file,
                               const DownloadPercent& percent, const DownloadOptions& opts) {
  net::ClientOptions co;
  co.idleTimeout = opts.idleTimeout;
  net::Client client(co);
  net::ClientRequest req;
  req.url = url;
  auto res = client.send(ctx, req);
  if (!res) return fail(res.error());
  auto& reply = **res;
  if (reply.status != 200) {
    reply.close();
    return fail(fmt::format("download {} HTTP {}", url, reply.status));
  }
  net::Sha256 hash;
  std::string buf(opts.pieceSize, '\0');
  int64_t done = 0;
  int lastPercent = 0;
  for (;;) {
    auto n = reply.read(buf.data(), buf.size());
    if (!n) {
      reply.close();
      return fail(n.error());
    }
    if (*n == 0) break;
    if (auto st = file.writeAll(std::string_view(buf.data(), *n)); !st) {
      reply.close();
      return fail(st.error());
    }
    hash.update(std::string_view(buf.data(), *n));
    done += static_cast<int64_t>(*n);
    // With 4 MiB announced and full pieces of 256 KiB, the calls are 6, 12, 18, 25 and so on. 0 is
    // never reported, because lastPercent starts there.
    if (reply.contentLength > 0 && percent) {
      int now = static_cast<int>(done * 100 / reply.contentLength);
      if (now != lastPercent) {
        lastPercent = now;
        percent(now);
      }
    }
    if (ctx.done()) {
      reply.close();
      return fail(ctx.err());
    }
  }
  reply.close();
  return hash.finishHex();
}

}  // namespace

Result<Downloaded> downloadHashed(const Context& ctx, const std::string& url, const std::string& folder,
                                  std::string_view prefix, const DownloadPercent& percent,
                                  const DownloadOptions& opts) {
  auto tmpFile = platform::createTempFile(folder, prefix);
  if (!tmpFile) return fail(tmpFile.error());
  Downloaded out{tmpFile->path(), {}, RemoveOnExit(tmpFile->path())};
  auto got = streamInto(ctx, url, *tmpFile, percent, opts);
  // Closed before either result is checked: on failure the guard in `out` is destroyed before
  // tmpFile, and would otherwise remove a file that is still open.
  Status closed = tmpFile->close();
  if (!got) return fail(got.error());
  if (!closed) return fail(closed.error());
  out.sha256 = std::move(*got);
  return out;
}

}  // namespace cv::ai
