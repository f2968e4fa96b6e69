#pragma once
// Local candidates: a model on one of the user's AI node servers, reached over the mesh
// with its pinned certificate and the device token.
#include <memory>
#include <string>

#include "gateway/stores_json.hpp"
#include "gateway/target_candidate.hpp"

namespace cv::gateway {

struct LocalIdentity {
  std::string deviceId;     // this device: its own server is reached on 127.0.0.1
  std::string deviceToken;  // sent to the servers; the caller's token never is
};

// Where attempts go: the mesh URL, or for this device's own server "https://127.0.0.1:"
// and the mesh URL's port ("bad mesh_url <q>: <cause>" when it does not parse).
Result<std::string> localBaseUrl(const AIServerTarget& server, const std::string& ownDeviceId);

// Named "local:<device name>"; the server record is copied, so later refreshes do not
// change it. `client` must be pinned to the server's certificate.
Candidate localCandidate(const AIServerTarget& server, const std::string& model, std::shared_ptr<net::Client> client,
                         const LocalIdentity& self);

}  // namespace cv::gateway
