#include "hosted/auth.hpp"

#include "base/text.hpp"
#include "hosted/reply.hpp"

namespace cv::hosted {

namespace {

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

bool ownerKnownNow(AuthValidator& validator, const AuthOptions& opts, const net::Request& head) {
  std::string header = head.headers.get("Authorization");
  if (!startsWith(header, kBearer)) return false;
  auto user = validator.knownUser(header.substr(kBearer.size()));
  return user && *user == opts.userId;
}

net::Handler withAuth(std::shared_ptr<AuthValidator> validator, AuthOptions opts, net::Handler next) {
  return [validator = std::move(validator), opts = std::move(opts), next = std::move(next)](net::Request& req,
                                                                                             net::ResponseWriter& w) {
    if (!opts.openPath.empty() && req.path == opts.openPath) {
      next(req, w);
      return;
    }
    std::string header = req.headers.get("Authorization");
    if (!startsWith(header, kBearer)) {
      writeErr(w, 401, "unauthorized");
      return;
    }
    auto userId = validator->validate(req.ctx, header.substr(kBearer.size()));
    if (!userId) {
      writeErr(w, 401, "unauthorized");
      return;
    }
    if (*userId != opts.userId) {
      writeErr(w, 403, "unauthorized");
      return;
    }
    req.attach(AuthenticatedUser{*userId});
    next(req, w);
  };
}

}  // namespace cv::hosted
