#include "net/tls_cert.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "testing/temp_dir.hpp"

namespace cv::net {
namespace {

using cv::testing::TempDir;

struct ParsedCert {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  explicit ParsedCert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    cert.reset(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
  }
  std::vector<std::string> ipSans() const {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
      auto* n = sk_GENERAL_NAME_value(names, i);
      if (n->type != GEN_IPADD) {
        out.push_back("not an IP");
        continue;
      }
      char buf[64];
      int len = ASN1_STRING_length(n->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), buf, sizeof buf);
      out.push_back(buf);
    }
    GENERAL_NAMES_free(names);
    return out;
  }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(TlsCert, NewPairHasTheExpectedShapeAndFileModes) {
  TempDir dir;
  auto pair = loadOrGenerateCert(dir.path(), "100.64.0.7");
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  EXPECT_EQ(modeOf(dir.path() + "/.tls"), 0700u);
  EXPECT_EQ(modeOf(dir.path() + "/.tls/cert.pem"), 0600u);
  EXPECT_EQ(modeOf(dir.path() + "/.tls/key.pem"), 0600u);
  EXPECT_TRUE(pair->identity.keyPem.starts_with("-----BEGIN EC PRIVATE KEY-----")) << pair->identity.keyPem;
  EXPECT_TRUE(pair->identity.certPem.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(readFile(dir.path() + "/.tls/cert.pem").value(), pair->identity.certPem);

  ParsedCert c(pair->identity.certPem);
  ASSERT_TRUE(c.cert);
  EXPECT_EQ(c.ipSans(), (std::vector<std::string>{"127.0.0.1", "::1", "100.64.0.7"}));
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(c.cert.get()), subject, sizeof subject);
  EXPECT_STREQ(subject, "/O=Corvane");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c.cert.get()), X509_get_issuer_name(c.cert.get())), 0);
  EXPECT_EQ(X509_get_extended_key_usage(c.cert.get()), uint32_t(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(c.cert.get(), NID_key_usage, -1), -1) << "no key usage bits";
  EXPECT_EQ(X509_get_ext_by_NID(c.cert.get(), NID_basic_constraints, -1), -1);

  EVP_PKEY* key = X509_get0_pubkey(c.cert.get());
  char group[64] = {};
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(c.cert.get(), key), 1) << "self-signed";

  time_t now = std::time(nullptr);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c.cert.get()), X509_get0_notAfter(c.cert.get()));
  EXPECT_GE(days, 3652);  // ten calendar years and the hour before
  EXPECT_LE(days, 3654);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(c.cert.get()), &now), -1);
  time_t earlier = now - 3500;
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(c.cert.get()), &earlier), -1);

  // The fingerprint is the SHA-256 of the leaf's DER bytes.
  unsigned char* der = nullptr;
  int derLen = i2d_X509(c.cert.get(), &der);
  unsigned char md[32];
  unsigned int mdLen = 0;
  EVP_Digest(der, size_t(derLen), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  EXPECT_EQ(pair->fingerprint, hexEncode(std::string_view(reinterpret_cast<char*>(md), mdLen)));
  EXPECT_EQ(certFingerprint(pair->identity.certPem).value(), pair->fingerprint);
}

TEST(TlsCert, ReusedWhileItCoversTheMeshIpAndReplacedWhenNot) {
  TempDir dir;
  auto unknownIp = loadOrGenerateCert(dir.path(), "");
  ASSERT_TRUE(unknownIp.has_value());
  // Made while the mesh IP was unknown: kept for empty and unparsable IPs.
  EXPECT_EQ(loadOrGenerateCert(dir.path(), "").value().fingerprint, unknownIp->fingerprint);
  EXPECT_EQ(loadOrGenerateCert(dir.path(), "not-an-ip").value().fingerprint, unknownIp->fingerprint);

  auto first = loadOrGenerateCert(dir.path(), "100.64.0.1");
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->fingerprint, unknownIp->fingerprint);
  EXPECT_EQ(loadOrGenerateCert(dir.path(), "100.64.0.1").value().fingerprint, first->fingerprint);
  EXPECT_EQ(loadOrGenerateCert(dir.path(), "").value().fingerprint, first->fingerprint);

  // A kept pair whose files were opened up (a restored backup, say) is closed again.
  ASSERT_EQ(::chmod((dir.path() + "/.tls/key.pem").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir.path() + "/.tls").c_str(), 0755), 0);
  EXPECT_EQ(loadOrGenerateCert(dir.path(), "100.64.0.1").value().fingerprint, first->fingerprint);
  struct stat key {}, folder {};
  ASSERT_EQ(::stat((dir.path() + "/.tls/key.pem").c_str(), &key), 0);
  ASSERT_EQ(::stat((dir.path() + "/.tls").c_str(), &folder), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);

  auto moved = loadOrGenerateCert(dir.path(), "100.64.0.2");
  ASSERT_TRUE(moved.has_value());
  EXPECT_NE(moved->fingerprint, first->fingerprint);
  EXPECT_TRUE(certCoversIP("100.64.0.2", moved->identity.certPem));
  EXPECT_FALSE(certCoversIP("100.64.0.1", moved->identity.certPem));
}

TEST(TlsCert, BrokenFilesAreReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string& tlsDir, const CertPair& other)> spoil;
  } cases[] = {
      {"garbage key", [](const std::string& d, const CertPair&) { ASSERT_TRUE(writeFile(d + "/key.pem", "junk", 0600)); }},
      {"missing key", [](const std::string& d, const CertPair&) { ::unlink((d + "/key.pem").c_str()); }},
      {"garbage cert", [](const std::string& d, const CertPair&) { ASSERT_TRUE(writeFile(d + "/cert.pem", "junk", 0600)); }},
      {"key of another pair",
       [](const std::string& d, const CertPair& other) { ASSERT_TRUE(writeFile(d + "/key.pem", other.identity.keyPem, 0600)); }},
  };
  TempDir otherDir;
  auto other = loadOrGenerateCert(otherDir.path(), "");
  ASSERT_TRUE(other.has_value());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    auto before = loadOrGenerateCert(dir.path(), "");
    ASSERT_TRUE(before.has_value());
    tc.spoil(dir.path() + "/.tls", *other);
    auto after = loadOrGenerateCert(dir.path(), "");
    ASSERT_TRUE(after.has_value()) << after.error().message();
    EXPECT_NE(after->fingerprint, before->fingerprint);
    EXPECT_NE(after->fingerprint, other->fingerprint);
  }
}

TEST(TlsCert, ConcurrentCallersShareOnePair) {
  TempDir dir;
  std::vector<std::string> fps(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < fps.size(); ++i)
    threads.emplace_back([&, i] { fps[i] = loadOrGenerateCert(dir.path(), "100.64.0.9").value().fingerprint; });
  for (auto& t : threads) t.join();
  for (const auto& fp : fps) EXPECT_EQ(fp, fps[0]);
  EXPECT_EQ(fps[0].size(), 64u);
}

TEST(TlsCert, CoverageAndFingerprintEdgeCases) {
  TempDir dir;
  auto pair = loadOrGenerateCert(dir.path(), "100.64.0.3");
  ASSERT_TRUE(pair.has_value());
  const std::string& pem = pair->identity.certPem;
  struct Case {
    const char* mesh;
    std::string chain;
    bool covered;
  } cases[] = {
      {"100.64.0.3", pem, true},
      {"127.0.0.1", pem, true},
      {"::1", pem, true},
      {"::ffff:100.64.0.3", pem, true},
      {"100.64.0.4", pem, false},
      {"", pem, true},
      {"bogus", pem, true},
      {"100.64.0.4", "", true},
      {"100.64.0.4", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.mesh) + (tc.chain.empty() ? " / empty chain" : ""));
    EXPECT_EQ(certCoversIP(tc.mesh, tc.chain), tc.covered);
  }

  EXPECT_EQ(ipSANs(""), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(ipSANs("nope"), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(ipSANs("fd7a:115c::1"), (std::vector<std::string>{"127.0.0.1", "::1", "fd7a:115c::1"}));

  auto none = certFingerprint("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no leaf cert in chain");
  // Only the first certificate of a chain counts.
  TempDir other;
  auto second = loadOrGenerateCert(other.path(), "");
  EXPECT_EQ(certFingerprint(pem + second->identity.certPem).value(), pair->fingerprint);
}

}  // namespace
}  // namespace cv::net
