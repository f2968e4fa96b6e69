#pragma once
// The bearer wrapper every hosted server puts in front of its routes.
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "hosted/key_scope.hpp"
#include "net/server.hpp"

namespace cv::hosted {

// The user a token belongs to and, for a scoped gateway key, what the key may reach
// (none: unrestricted).
struct ScopedUser {
  std::string userId;
  std::optional<KeyScope> scope;
};

// Turns a bearer token into the id of the user it belongs to.
class AuthValidator {
 public:
  virtual ~AuthValidator() = default;
  virtual Result<std::string> validate(const Context& ctx, const std::string& token) = 0;
  // The user and the key's scope; validators that know no scopes give validate()'s user
  // with none.
  virtual Result<ScopedUser> validateWithScope(const Context& ctx, const std::string& token) {
    auto user = validate(ctx, token);
    if (!user) return fail(user.error());
    return ScopedUser{std::move(*user), std::nullopt};
  }
  // The user of a token when that is known without waiting (a fresh cached answer), else
  // nullopt and only validate() can tell. An event loop asks this, never validate().
  virtual std::optional<std::string> knownUser(const std::string& token) { return std::nullopt; }
  // knownUser with the key's scope, for validators that know scopes.
  virtual std::optional<ScopedUser> knownScopedUser(const std::string& token) {
    auto user = knownUser(token);
    if (!user) return std::nullopt;
    return ScopedUser{std::move(*user), std::nullopt};
  }
};

// The user and scope of a token, by validateWithScope.
Result<ScopedUser> validateScoped(AuthValidator& validator, const Context& ctx, const std::string& token);

struct AuthOptions {
  std::string userId;                   // the owner: other users get 403
  std::string openPath = "/v1/health";  // passes without a check
  // A token that passes without a user check and without a key scope (compared in
  // constant time); empty turns this path off.
  std::string serviceToken;
};
// The user whose token withAuth accepted, attached to the request it passes on.
struct AuthenticatedUser {
  std::string id;
};
// Missing or malformed "Authorization: Bearer <token>" (nothing after "Bearer " included),
// or a rejected token: 401 {"error":"unauthorized"}; a token of another user: 403
// {"error":"unauthorized"}. A request that passes the user check carries an
// AuthenticatedUser, and the key's KeyScope when the key has one; the service token and
// the open path carry neither. The check comes before routing, so a wrong method on a
// guarded path is 401 first.
net::Handler withAuth(std::shared_ptr<AuthValidator> validator, AuthOptions opts, net::Handler next);

// True when `head` carries a bearer token the validator knows, without waiting, to be the
// owner's: the request would pass withAuth. For a server's forward selector; any request
// it says false to goes through withAuth, which gives the full answer.
bool ownerKnownNow(AuthValidator& validator, const AuthOptions& opts, const net::Request& head);

// What withAuth would let `head` through as, when that is known without waiting: the
// owner with the key's scope (none for the service token), or nullopt when only withAuth can tell
// (or would refuse). The open path is not asked about.
std::optional<ScopedUser> passesAuthNow(AuthValidator& validator, const AuthOptions& opts, const net::Request& head);

}  // namespace cv::hosted
