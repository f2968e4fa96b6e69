#pragma once
// The self-signed certificate every hosted server presents, kept in "<state>/.tls", and
// its fingerprint (lower-case hex SHA-256 of the leaf's DER), which peers pin.
#include <string>
#include <vector>

#include "base/error.hpp"
#include "net/server.hpp"

namespace cv::net {

struct CertPair {
  TlsIdentity identity;     // PEM certificate and PEM EC private key (SEC 1)
  std::string fingerprint;  // 64 lower-case hex digits
};

// Loads "<stateDir>/.tls/cert.pem" and "key.pem" when they load, cover `meshIp` and give a
// fingerprint; otherwise makes a new ECDSA P-256 pair (ten years, organisation "Corvane",
// server auth only, IP SANs from ipSANs). One process-wide lock serialises callers.
Result<CertPair> loadOrGenerateCert(const std::string& stateDir, const std::string& meshIp);

// Fingerprint of the first certificate of a PEM chain; "no leaf cert in chain" when empty.
Result<std::string> certFingerprint(const std::string& certChainPem);
// 127.0.0.1, ::1, then the mesh IP when it parses as an IP address.
std::vector<std::string> ipSANs(const std::string& meshIp);
// True when the mesh IP is empty or unparsable or the chain is empty; false when the leaf
// does not parse or lacks the IP.
bool certCoversIP(const std::string& meshIp, const std::string& certChainPem);

}  // namespace cv::net
