/*
 * Guards a hosted server's routes with a bearer token that must belong to the configured owner.
 * withAuth gives the full answer and may wait for the validator, while ownerKnownNow and
 * passesAuthNow use only what the validator already knows. All three take the token from the
 * header through the same helper, so they agree on what counts as a token.
 */
#include "hosted/auth.hpp"

#include "base/text.hpp"
#include "hosted/reply.hpp"
#include "net/crypto.hpp"

namespace cv::hosted {

namespace {

constexpr std::string_view kBearer = "Bearer ";

// The token of an "Authorization: Bearer <token>" header; none when the header is missing,
// has another scheme or carries nothing after "Bearer ".
std::optional<std::string> bearerToken(const net::Request& req) {
  std::string header = req.headers.get("Authorization");
  // "Bearer " is 7 characters, so a header of 7 or fewer cannot hold a token.
  if (header.size() <= kBearer.size() || !startsWith(header, kBearer)) return std::nullopt;
  return header.substr(kBearer.size());
}

}  // namespace

Result<ScopedUser> validateScoped(AuthValidator& validator, const Context& ctx, const std::string& token) {
  return validator.validateWithScope(ctx, token);
}

bool ownerKnownNow(AuthValidator& validator, const AuthOptions& opts, const net::Request& head) {
  auto token = bearerToken(head);
  if (!token) return false;
  auto user = validator.knownUser(*token);
  return user && *user == opts.userId;
}

std::optional<ScopedUser> passesAuthNow(AuthValidator& validator, const AuthOptions& opts, const net::Request& head) {
  auto token = bearerToken(head);
  if (!token) return std::nullopt;
  // Compared before the validator is consulted, as in withAuth; the result names the owner
  // although no user lookup took place.
  if (!opts.serviceToken.empty() && net::constantTimeEqual(*token, opts.serviceToken))
    return ScopedUser{opts.userId, std::nullopt};
  auto user = validator.knownScopedUser(*token);
  if (!user || user->userId != opts.userId) return std::nullopt;
  return user;
}

net::Handler withAuth(std::shared_ptr<AuthValidator> validator, AuthOptions opts, net::Handler next) {
  return [validator = std::move(validator), opts = std::move(opts), next = std::move(next)](net::Request& req,
                                                                                             net::ResponseWriter& w) {
    if (!opts.openPath.empty() && req.path == opts.openPath) {
      next(req, w);
      return;
    }
    auto token = bearerToken(req);
    if (!token) {
      writeErr(w, 401, "unauthorized");
      return;
    }
    // The service token is settled without the validator, so it works even when users cannot be
    // looked up.
    if (!opts.serviceToken.empty() && net::constantTimeEqual(*token, opts.serviceToken)) {
      next(req, w);
      return;
    }
    auto user = validateScoped(*validator, req.ctx, *token);
    if (!user) {
      writeErr(w, 401, "unauthorized");
      return;
    }
    if (user->userId != opts.userId) {
      writeErr(w, 403, "unauthorized");
      return;
    }
    // Attached before next runs, so that the handlers behind this one can read the user and scope
    // from the request.
    req.attach(AuthenticatedUser{user->userId});
    if (user->scope) req.attach(std::move(*user->scope));
    next(req, w);
  };
}

}  // namespace cv::hosted
