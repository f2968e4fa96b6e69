#pragma once
// Hashes and keys, backed by OpenSSL inside net/crypto.cpp.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cv::net {

// Raw 32-byte SHA-256 digest, and its lower-case hex form.
std::string sha256(std::string_view data);
std::string sha256Hex(std::string_view data);

// Incremental SHA-256 for streamed data.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  void update(std::string_view data);
  std::string finishHex();  // lower-case hex; the object is then spent

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether two secrets are equal, in time that depends only on their lengths (a caller
// learns nothing about how much of a guess was right).
bool constantTimeEqual(std::string_view a, std::string_view b);

// Cryptographically secure random bytes.
std::string randomBytes(size_t n);

// Curve25519 (X25519): a clamped private key and its public key, 32 raw bytes each.
std::string x25519GeneratePrivate();
Result<std::string> x25519Public(std::string_view privateKey);

}  // namespace cv::net
