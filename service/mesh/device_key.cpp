/*
 * Turns a key file into an X25519 key pair. Stored text that decodes to 32 bytes is used as it
 * stands; a missing file or other content leads to a freshly generated key. Both ways end in
 * withPublic, so the public half is derived on each load and is not stored.
 */
#include "service/mesh/device_key.hpp"

#include <filesystem>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "net/crypto.hpp"

namespace cv::mesh {
namespace {
Result<DeviceKey> withPublic(std::string privateKey) {
  auto pub = net::x25519Public(privateKey);
  if (!pub) return fail(pub.error());
  return DeviceKey{std::move(privateKey), base64Encode(*pub)};
}
}  // namespace

Result<DeviceKey> loadOrGenerateKey(const std::string& path) {
  auto text = readFile(path);
  if (text) {
    auto raw = base64Decode(trimSpace(*text));
    // A decoded length other than 32 falls through to generation, and saving then replaces the
    // file's content.
    if (raw && raw->size() == 32) {
      CV_LOG("[mesh] loaded key from {}", path);
      return withPublic(std::move(*raw));
    }
  } else if (!text.error().is(errNotExist())) {
    return fail(text.error());
  }

  auto key = withPublic(net::x25519GeneratePrivate());
  if (!key) return key;
  // Saving is best effort: the key serves this run even when the folder is not writable.
  auto dir = std::filesystem::path(path).parent_path().string();
  if (ensureDir(dir, 0700) && writeFileAtomic(path, base64Encode(key->privateKey) + "\n", 0600))
    CV_LOG("[mesh] saved new key to {}", path);
  return key;
}

}  // namespace cv::mesh
