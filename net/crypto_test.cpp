/*
 * Checks the hashes and X25519 derivation against published vectors, and the random and comparison
 * helpers by their properties. The one-shot hash is pinned to the vectors first; the streamed one
 * must then give the same digests however its input is cut. Generated keys have no expected value,
 * so their clamped bits are tested instead.
 */
#include "net/crypto.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"

namespace cv::net {
namespace {

struct DigestCase {
  std::string input;
  std::string hex;
};

// FIPS 180-2 examples plus the empty string.
const std::vector<DigestCase> kSha256Vectors = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// The raw digest is checked through hexEncode as well, so a fault in sha256Hex alone shows up
// apart from one in sha256.
TEST(Sha256, KnownVectorsOneShotAndRaw) {
  for (const auto& v : kSha256Vectors) {
    EXPECT_EQ(sha256Hex(v.input), v.hex) << v.input.substr(0, 20);
    EXPECT_EQ(hexEncode(sha256(v.input)), v.hex);
    EXPECT_EQ(sha256(v.input).size(), 32u);
  }
}

// The input is 56 bytes long, one too many for the padding and length to fit in the same 64-byte
// block, so finishing needs a second block. Splits 0 and 56 also pass an empty piece to update.
TEST(Sha256, IncrementalMatchesOneShotAtEverySplit) {
  const std::string input = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string expected = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  for (size_t split = 0; split <= input.size(); ++split) {
    Sha256 h;
    h.update(std::string_view(input).substr(0, split));
    h.update(std::string_view(input).substr(split));
    EXPECT_EQ(h.finishHex(), expected) << "split at " << split;
  }
  Sha256 bytewise;
  // A million one-byte updates cross every block boundary. The expected digest is taken by index,
  // so the million-'a' vector must stay fourth in the table.
  for (char c : std::string(1000000, 'a')) bytewise.update(std::string_view(&c, 1));
  EXPECT_EQ(bytewise.finishHex(), kSha256Vectors[3].hex);
}

TEST(RandomBytes, LengthAndNoRepeats) {
  EXPECT_EQ(randomBytes(0).size(), 0u);
  EXPECT_EQ(randomBytes(33).size(), 33u);
  // Two equal 32-byte draws have a chance of 1 in 2^256, so a match means the generator is broken.
  EXPECT_NE(randomBytes(32), randomBytes(32));
}

TEST(ConstantTimeEqual, EqualOnlyForTheSameBytes) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"service-token", "service-token", true},
      {"", "", true},
      {"service-token", "service-tokeN", false},  // last byte differs
      {"service-token", "Service-token", false},  // first byte differs
      {"service-token", "service-token-longer", false},
      {"service-token", "", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},  // bytes past a NUL count
  };
  for (const auto& c : cases) EXPECT_EQ(constantTimeEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// RFC 7748 section 6.1.
TEST(X25519, PublicKeysOfRfc7748Vectors) {
  // These private keys are not clamped: the first starts with 0x77, whose low three bits are set.
  // They give the published public keys only because the derivation clamps its input itself.
  struct Case {
    const char* privateHex;
    const char* publicHex;
  } cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& c : cases) {
    auto pub = x25519Public(*hexDecode(c.privateHex));
    ASSERT_TRUE(pub) << pub.error().message();
    EXPECT_EQ(hexEncode(*pub), c.publicHex);
  }
}

TEST(X25519, GeneratedKeysAreClampedAndDistinct) {
  std::string a = x25519GeneratePrivate();
  std::string b = x25519GeneratePrivate();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  for (const std::string& k : {a, b}) {
    auto first = static_cast<unsigned char>(k[0]);
    auto last = static_cast<unsigned char>(k[31]);
    // The three masks mirror the clamping: 7 is what `& 248` clears, 128 what `& 127` clears, and
    // 64 the bit that is forced on.
    EXPECT_EQ(first & 7, 0);
    EXPECT_EQ(last & 128, 0);
    EXPECT_EQ(last & 64, 64);
    auto pub = x25519Public(k);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->size(), 32u);
  }
}

TEST(X25519, RejectsKeysOfTheWrongLength) {
  // Empty, one byte short and one byte long: the lengths on either side of 32 catch a check that
  // is off by one.
  for (size_t len : {0u, 31u, 33u}) {
    auto pub = x25519Public(std::string(len, '\x01'));
    ASSERT_FALSE(pub) << len;
    EXPECT_NE(pub.error().message().find("32 bytes"), std::string::npos);
  }
}

}  // namespace
}  // namespace cv::net
