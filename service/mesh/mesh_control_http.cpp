// The control-server calls of the mesh over HTTP, with the bearer token of the join.
#include "net/client.hpp"
#include "net/url.hpp"
#include "service/mesh/mesh_register.hpp"

namespace cv::mesh {

namespace {

// Both calls go through post(). An HTTP status, even 403, is not an error at this level: it goes
// to interpretRegisterReply() or back to the caller, while a bad URL or a failed request becomes
// an error.
class HttpMeshControl final : public MeshControl {
 public:
  HttpMeshControl(std::string url, std::string token, ControlPaths paths, ControlTimeouts timeouts)
      : url_(std::move(url)), token_(std::move(token)), paths_(std::move(paths)), timeouts_(timeouts) {}

  RegisterResult registerDevice(const Context& ctx, const RegisterRequest& req) override {
    auto reply = post(ctx, paths_.registerPath, registerRequestJson(req), timeouts_.registerTimeout);
    // The empty second field means no admin refusal, so syncRound() counts this as an ordinary
    // register failure.
    if (!reply) return std::unexpected(RegisterFailure{reply.error(), {}});
    return interpretRegisterReply(reply->status, reply->body);
  }

  Result<int> postHealth(const Context& ctx, const HealthBeacon& beacon) override {
    auto reply = post(ctx, paths_.healthPath, healthBeaconJson(beacon), timeouts_.healthTimeout);
    if (!reply) return fail(reply.error());
    return reply->status;
  }

 private:
  Result<net::Client::Full> post(const Context& ctx, const std::string& path, std::string body, Duration timeout) {
    auto url = net::joinUrl(url_, path);
    if (!url) return fail(url.error());
    net::ClientRequest req;
    req.method = "POST";
    req.url = std::move(*url);
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Authorization", "Bearer " + token_);
    req.body = std::move(body);
    // The timeout is derived from the caller's context, so the request is bound by both its own
    // limit and a cancel from stop().
    return client_.fetch(ctx.withTimeout(timeout), std::move(req), 4u << 20);
  }

  std::string url_;
  std::string token_;
  ControlPaths paths_;
  ControlTimeouts timeouts_;
  net::Client client_;
};

}  // namespace

// The class stays private to this source file; callers own the result and see only MeshControl.
std::unique_ptr<MeshControl> makeHttpMeshControl(std::string controlUrl, std::string token, ControlPaths paths,
                                                 ControlTimeouts timeouts) {
  return std::make_unique<HttpMeshControl>(std::move(controlUrl), std::move(token), std::move(paths), timeouts);
}

}  // namespace cv::mesh
