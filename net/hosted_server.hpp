#pragma once
// Pieces every hosted server shares: JSON replies, the bearer wrapper, the pinned-port
// listening rule, fingerprint-pinned clients and the heartbeat loop.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "net/client.hpp"
#include "net/server.hpp"

namespace cv::net {

// "Content-Type: application/json", the status, then the value and a line end
// (`<`, `>`, `&` escaped).
void writeJSON(ResponseWriter& w, int status, const nlohmann::json& value);
void writeJSON(ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// writeJSON of {"error": text}.
void writeErr(ResponseWriter& w, int status, std::string_view text);

// Turns a bearer token into the id of the user it belongs to.
class AuthValidator {
 public:
  virtual ~AuthValidator() = default;
  virtual Result<std::string> validate(const Context& ctx, const std::string& token) = 0;
};

struct AuthOptions {
  std::string userId;            // the owner: other users get 403
  std::string openPath = "/v1/health";  // passes without a check
};
// The user whose token withAuth accepted, attached to the request it passes on.
struct AuthenticatedUser {
  std::string id;
};
// Missing or malformed "Authorization: Bearer <token>", or a rejected token: 401
// {"error":"unauthorized"}; a token of another user: 403 {"error":"unauthorized"}. A
// request that passes the check carries an AuthenticatedUser; one on the open path none.
Handler withAuth(std::shared_ptr<AuthValidator> validator, AuthOptions opts, Handler next);

// Listens with TLS on 0.0.0.0:pinnedPort; when that fails, logs
// "<tag> pinned port <n> unavailable (<err>) — <fallbackWords>" and listens on port 0.
// The fallback's failure is "listen: <err>".
struct PinnedListen {
  std::string host = "0.0.0.0";
  int pinnedPort = 0;
  std::string tag;  // "[ai]", "[storage]"...
  std::string fallbackWords = "falling back to ephemeral";
};
Result<std::unique_ptr<Server>> listenPinned(const PinnedListen& how, ServerOptions opts, Handler handler);

// An HTTPS client that trusts exactly the certificate with this fingerprint
// (5 s handshake time-out, no proxy).
std::unique_ptr<Client> pinnedClient(const std::string& fingerprint, ClientOptions base = {});

// Reports once at once, then every `period` until ctx ends; a failed report is logged as
// "<tag> heartbeat: <err>" and waits for the next tick. No-op when report is empty.
void heartbeatLoop(const Context& ctx, Duration period, const std::string& tag,
                   const std::function<Status(const Context&)>& report, Clock& clock = systemClock());

}  // namespace cv::net
