/*
 * Makes sure a usable wintun.dll is at the given path. Validation separates a missing file from a
 * damaged one, and ensureWintun() uses that difference to decide whether there is something to
 * remove before it downloads. The downloaded file goes through the same validation as one found on
 * disk.
 */
#include "service/mesh/wintun.hpp"

#include <cstdio>

#include "base/files.hpp"
#include "base/log.hpp"
#include "net/url.hpp"

namespace cv::mesh {

const Error& errWintunNotFound() {
  static const Error e = Error::sentinel("wintun.dll not found");
  return e;
}
const Error& errWintunIntegrity() {
  static const Error e = Error::sentinel("wintun.dll integrity check failed");
  return e;
}

Status validateWintun(const std::string& path, const WintunSeams& seams) {
  auto size = fileSize(path);
  if (!size) {
    // A missing file alone gives the not-found error; other failures to read the size count as
    // integrity errors, with that sentinel as cause so that is() still matches.
    if (size.error().is(errNotExist())) return fail(errWintunNotFound());
    return fail(Error::withCause(errWintunIntegrity().message() + ": open: " + size.error().message(), errWintunIntegrity()));
  }
  // 51200 bytes pass and 51199 do not; this cheap check runs before the signature check.
  if (*size < kWintunMinSize)
    return fail(Error::withCause(fmt::format("{}: size {} bytes (expected ≥{})", errWintunIntegrity().message(), *size,
                                             kWintunMinSize),
                                 errWintunIntegrity()));
  if (auto st = seams.verifySignature(path); !st)
    return fail(Error::withCause(errWintunIntegrity().message() + ": " + st.error().message(), errWintunIntegrity()));
  return ok();
}

Status ensureWintun(const Context& ctx, const std::string& path, const std::string& baseUrl, const WintunSeams& seams) {
  auto st = validateWintun(path, seams);
  if (st) return ok();
  if (!st.error().is(errWintunNotFound())) {
    CV_LOG("[mesh] wintun.dll failed validation ({}) — removing + re-downloading", st.error());
    // The bad file goes before the download, so a failed download does not leave it in place.
    std::remove(path.c_str());
  }
  auto url = net::joinUrl(baseUrl, kWintunPath);
  if (!url) return failWrap("download wintun.dll", url.error());
  CV_LOG("[mesh] downloading wintun.dll ...");
  // The deadline is measured on the seams' clock, which lets a test supply its own.
  auto reply = seams.download(ctx.withTimeout(seams.downloadTimeout, *seams.clock), *url);
  if (!reply) return failWrap("download wintun.dll", reply.error());
  // Without this check the body of an error page would be written out as the library.
  if (reply->status != 200) return fail("download wintun.dll: HTTP " + std::to_string(reply->status));
  if (auto w = writeFile(path, reply->body, 0644); !w) return failWrap("save wintun.dll", w.error());
  // The signature check takes a path, so the file has to be saved before it can be judged, and
  // deleted again if it fails.
  if (auto v = validateWintun(path, seams); !v) {
    std::remove(path.c_str());
    return failWrap("downloaded wintun.dll failed validation", v.error());
  }
  CV_LOG("[mesh] wintun.dll saved to {} ({} bytes)", path, reply->body.size());
  return ok();
}

}  // namespace cv::mesh
