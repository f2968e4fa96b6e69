#pragma once
// The mesh's calls to the control server: registration and the health beacon.
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "service/mesh/mesh_json.hpp"
#include "service/mesh/mesh_types.hpp"

namespace cv::mesh {

// Matched with Error::is: the control server answered a registration with 403.
const Error& errMeshDisabled();  // "mesh disabled by admin"

// "mesh disabled by admin (permanent): reason" and its transient and reason-less forms.
Error meshDisabledError(const DisabledReply& reply);

struct RegisterFailure {
  Error error;
  std::optional<DisabledReply> disabled;  // set when the server answered 403
};
using RegisterResult = std::expected<MeshRegistration, RegisterFailure>;

// What a registration reply means: 200 with a valid body is the registration; 200 with a
// body that does not decode or lacks a valid "mesh_ip" is "bad response: <body>"; 403 is
// the admin's block; anything else is "HTTP <status>: <body>".
RegisterResult interpretRegisterReply(int status, const std::string& body);

// The two calls, behind a seam so that the sync loop runs against a scripted server.
class MeshControl {
 public:
  virtual ~MeshControl() = default;
  virtual RegisterResult registerDevice(const Context& ctx, const RegisterRequest& req) = 0;
  // The HTTP status of a delivered beacon, or the transport error.
  virtual Result<int> postHealth(const Context& ctx, const HealthBeacon& beacon) = 0;
};

struct ControlPaths {
  std::string registerPath = "/api/mesh/register";
  std::string healthPath = "/api/mesh/health";
};

struct ControlTimeouts {
  Duration registerTimeout = std::chrono::seconds(10);
  Duration healthTimeout = std::chrono::seconds(5);
};

// The HTTP client for a control URL and bearer token.
std::unique_ptr<MeshControl> makeHttpMeshControl(std::string controlUrl, std::string token,
                                                 ControlPaths paths = {}, ControlTimeouts timeouts = {});

}  // namespace cv::mesh
