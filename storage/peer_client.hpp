#pragma once
// Calls to another storage node of the same user. Each call makes a fresh client that
// trusts only the certificate the control server published for that peer, and marks
// itself as replication so that the peer does not push the blob on.
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "net/client.hpp"
#include "storage/control_plane.hpp"
#include "storage/index.hpp"

namespace cv::storage {

class PeerClient {
 public:
  PeerClient(StoragePeer peer, std::string token, Duration timeout = std::chrono::seconds(60))
      : peer_(std::move(peer)), token_(std::move(token)), timeout_(timeout) {}

  Result<std::vector<std::string>> check(const Context& ctx, const std::vector<std::string>& hashes) const;
  // Sends `size` bytes of `blob` as a multipart form, without holding them in memory.
  Status upload(const Context& ctx, const std::string& hash, net::Reader& blob, int64_t size) const;
  Result<ShaPage> since(const Context& ctx, int64_t cursor) const;
  // The blob's bytes as a response to read; the status was checked already.
  Result<std::unique_ptr<net::Response>> download(const Context& ctx, const std::string& hash) const;

  const StoragePeer& peer() const { return peer_; }

 private:
  net::ClientRequest request(std::string method, std::string path) const;
  Result<net::Client::Full> call(const Context& ctx, net::ClientRequest req) const;
  Error transportError(const Error& e) const;

  StoragePeer peer_;
  std::string token_;
  Duration timeout_;
};

// Matched with Error::is: the peer answered a status other than 200 ("HTTP %d: %s").
const Error& errPeerStatus();

}  // namespace cv::storage
