#pragma once
// The device's WireGuard private key, kept in a file as Base64 and a line feed.
#include <string>

#include "base/error.hpp"

namespace cv::mesh {

struct DeviceKey {
  std::string privateKey;       // 32 raw bytes
  std::string publicKeyBase64;  // for logs, registration and the own-key check
};

// Loads the key; a missing file or one without a valid key gets a fresh clamped key, saved
// 0600 in a 0700 folder when possible. A file that exists but cannot be read fails: a new
// key would silently change the device's identity.
Result<DeviceKey> loadOrGenerateKey(const std::string& path);

}  // namespace cv::mesh
