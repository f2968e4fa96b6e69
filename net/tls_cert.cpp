// The self-signed certificate of the hosted servers, made with OpenSSL 3's EVP APIs.
#include "net/tls_cert.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "platform/file_system.hpp"

namespace cv::net {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
void freeBio(BIO* b) { BIO_free(b); }
void freeOpenSslBytes(unsigned char* p) { OPENSSL_free(p); }
void freeOpenSslChars(char* p) { OPENSSL_free(p); }
void freeGeneralNames(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, freeBio>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BytesPtr = std::unique_ptr<unsigned char, Deleter<unsigned char, freeOpenSslBytes>>;
using CharsPtr = std::unique_ptr<char, Deleter<char, freeOpenSslChars>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, freeGeneralNames>>;

std::string opensslError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "openssl failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

BioPtr memoryBio(std::string_view text) { return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The DER bytes of the first CERTIFICATE block of a PEM text; empty when there is none.
Result<std::string> firstCertificateDer(const std::string& pem) {
  auto bio = memoryBio(pem);
  for (;;) {
    char* rawName = nullptr;
    char* rawHeader = nullptr;
    unsigned char* rawData = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &rawName, &rawHeader, &rawData, &len) != 1) {
      ERR_clear_error();
      return std::string();
    }
    CharsPtr name(rawName), header(rawHeader);
    BytesPtr data(rawData);
    if (std::strcmp(name.get(), "CERTIFICATE") == 0)
      return std::string(reinterpret_cast<const char*>(data.get()), static_cast<size_t>(len));
  }
}

// An IP address in network byte order (4 or 16 bytes), or empty when the text is none.
std::string parseIp(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

std::string ipText(const std::string& bytes) {
  char buf[INET6_ADDRSTRLEN];
  int family = bytes.size() == 4 ? AF_INET : AF_INET6;
  if (!inet_ntop(family, bytes.data(), buf, sizeof buf)) return {};
  return buf;
}

// IPv4 addresses also match their IPv4-mapped IPv6 form.
std::string ipAs16(const std::string& bytes) {
  if (bytes.size() != 4) return bytes;
  return std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12) + bytes;
}

Result<X509Ptr> parseLeaf(const std::string& der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail("parse certificate: " + opensslError());
  return cert;
}

// A PEM pair that loads as a TLS identity: the certificate parses, the key parses and
// matches it (a mismatched pair would load and then fail every handshake).
Status checkPair(const std::string& certPem, const std::string& keyPem) {
  auto cbio = memoryBio(certPem);
  X509Ptr cert(PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail("load certificate: " + opensslError());
  auto kbio = memoryBio(keyPem);
  PkeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail("load key: " + opensslError());
  if (X509_check_private_key(cert.get(), key.get()) != 1) return fail("private key does not match certificate");
  return ok();
}

Status addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail(opensslError());
  return ok();
}

// Ten calendar years on, as a date adds years (29 February rolls to 1 March).
time_t tenYearsFrom(time_t now) {
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  tm.tm_year += 10;
  return ::timegm(&tm);
}

Result<std::string> makeCertificate(EVP_PKEY* key, const std::string& meshIp) {
  X509Ptr cert(X509_new());
  if (!cert) return fail(opensslError());
  X509_set_version(cert.get(), 2);

  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return fail("serial: " + opensslError());
  BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return fail("serial: " + opensslError());

  time_t now = std::time(nullptr);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), tenYearsFrom(now)))
    return fail("create cert: " + opensslError());

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvane"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1)
    return fail("create cert: " + opensslError());

  std::string sans;
  for (const auto& ip : ipSANs(meshIp)) sans += (sans.empty() ? "IP:" : ",IP:") + ip;
  if (auto st = addExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !st) return failWrap("create cert", st.error());
  if (auto st = addExtension(cert.get(), NID_subject_alt_name, sans); !st) return failWrap("create cert", st.error());
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return fail("create cert: " + opensslError());

  BioPtr out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return fail("create cert: " + opensslError());
  return bioText(out.get());
}

Result<CertPair> loadPair(const std::string& certPath, const std::string& keyPath) {
  auto certPem = readFile(certPath);
  if (!certPem) return fail(certPem.error());
  auto keyPem = readFile(keyPath);
  if (!keyPem) return fail(keyPem.error());
  if (auto st = checkPair(*certPem, *keyPem); !st) return fail(st.error());
  auto fp = certFingerprint(*certPem);
  if (!fp) return fail(fp.error());
  return CertPair{TlsIdentity{*certPem, *keyPem}, *fp};
}

}  // namespace

Result<std::string> certFingerprint(const std::string& certChainPem) {
  auto der = firstCertificateDer(certChainPem);
  if (!der) return fail(der.error());
  if (der->empty()) return fail("no leaf cert in chain");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der->data(), der->size(), digest, &len, EVP_sha256(), nullptr) != 1)
    return fail("fingerprint: " + opensslError());
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::vector<std::string> ipSANs(const std::string& meshIp) {
  std::vector<std::string> out{"127.0.0.1", "::1"};
  if (auto ip = parseIp(meshIp); !ip.empty()) out.push_back(ipText(ip));
  return out;
}

bool certCoversIP(const std::string& meshIp, const std::string& certChainPem) {
  if (meshIp.empty()) return true;
  auto want = parseIp(meshIp);
  if (want.empty()) return true;
  auto der = firstCertificateDer(certChainPem);
  if (!der) return false;
  if (der->empty()) return true;
  auto leaf = parseLeaf(*der);
  if (!leaf) return false;
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf->get(), NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type != GEN_IPADD) continue;
    std::string got(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.iPAddress)),
                    static_cast<size_t>(ASN1_STRING_length(n->d.iPAddress)));
    if (ipAs16(got) == ipAs16(want)) return true;
  }
  return false;
}

Result<CertPair> loadOrGenerateCert(const std::string& stateDir, const std::string& meshIp) {
  // One lock for the whole process: the servers that share a state folder must not
  // write the same files at once.
  static std::mutex certLock;  // guards the certificate files of every state folder
  std::lock_guard lock(certLock);

  const std::string dir = stateDir + "/.tls";
  const std::string certPath = dir + "/cert.pem";
  const std::string keyPath = dir + "/key.pem";

  if (fileExists(certPath)) {
    auto pair = loadPair(certPath, keyPath);
    if (pair && certCoversIP(meshIp, pair->identity.certPem)) {
      // A pair from elsewhere (a restored backup, an older build) may have wider modes.
      if (auto st = platform::setFileMode(dir, 0700); !st) return fail(st.error());
      if (auto st = platform::setFileMode(keyPath, 0600); !st) return fail(st.error());
      return pair;
    }
  }

  if (auto st = ensureDir(dir, 0700); !st) return fail(st.error());
  // A folder that already existed keeps its mode otherwise; the key must not be readable
  // by others through it.
  if (auto st = platform::setFileMode(dir, 0700); !st) return fail(st.error());

  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("generate key: " + opensslError());

  auto certPem = makeCertificate(key.get(), meshIp);
  if (!certPem) return fail(certPem.error());

  BioPtr keyOut(BIO_new(BIO_s_mem()));
  // The "traditional" form of an EC key is SEC 1 ("EC PRIVATE KEY").
  if (PEM_write_bio_PrivateKey_traditional(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("marshal key: " + opensslError());
  if (auto st = writeFileAtomic(keyPath, bioText(keyOut.get()), 0600); !st) return fail(st.error());
  if (auto st = writeFileAtomic(certPath, *certPem, 0600); !st) return fail(st.error());

  return loadPair(certPath, keyPath);
}

}  // namespace cv::net
