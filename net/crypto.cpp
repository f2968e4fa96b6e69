/*
 * Hashes, compares, draws random bytes and makes X25519 keys through OpenSSL. Hashing and
 * randomness abort the process on failure, so their callers have no error to check; only the
 * public key derivation, which takes a key from its caller, returns one. A streamed hash is
 * started by its constructor, fed by any number of updates and ended by a single finishHex.
 */
#include "net/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>


#include "base/encoding.hpp"

namespace cv::net {

std::string sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure, which is not recoverable here.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

// Owns the OpenSSL context. EVP_MD_CTX_free accepts null, so a failed allocation needs no special
// case here; the Sha256 constructor checks for it.
struct Sha256::Impl {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->md || EVP_DigestInit_ex(impl_->md, EVP_sha256(), nullptr) != 1) std::abort();
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(impl_->md, data.data(), data.size()) != 1) std::abort();
}

std::string Sha256::finishHex() {
  unsigned char digest[32];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->md, digest, &len) != 1) std::abort();
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so unequal sizes must be settled first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // Without working randomness no key or token may be made: stop rather than go on.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    std::abort();
  return out;
}

std::string x25519GeneratePrivate() {
  std::string key = randomBytes(32);
  // Clamp as WireGuard does: a multiple of the cofactor, with the top bit fixed.
  key[0] = static_cast<char>(static_cast<unsigned char>(key[0]) & 248);
  // Clears the top bit and sets the one below it: 0xff becomes 0x7f, 0x00 becomes 0x40.
  key[31] = static_cast<char>((static_cast<unsigned char>(key[31]) & 127) | 64);
  return key;
}

Result<std::string> x25519Public(std::string_view privateKey) {
  if (privateKey.size() != 32)
    return fail("x25519: private key must be 32 bytes, got " + std::to_string(privateKey.size()));
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(privateKey.data()), 32);
  if (!pkey) return fail("x25519: invalid private key");
  unsigned char pub[32];
  size_t len = sizeof pub;
  // `len` goes in as the buffer size and comes back as the bytes written.
  int ok = EVP_PKEY_get_raw_public_key(pkey, pub, &len);
  EVP_PKEY_free(pkey);
  if (ok != 1 || len != 32) return fail("x25519: derive public key failed");
  return std::string(reinterpret_cast<const char*>(pub), len);
}

}  // namespace cv::net
