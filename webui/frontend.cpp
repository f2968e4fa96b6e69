/*
 * Asks the front end's HTTP routes whether it is up and still onboarding, and claims its first
 * account. Each question goes through ask(), which makes one request with its own time limit and
 * returns the status and body whatever the status is. The claim posts a signup, looks at the
 * onboarding flag if that was refused, and ends in confirmAdmin, whose sign-in alone decides
 * success.
 */
#include "webui/frontend.hpp"

#include <fmt/core.h>

#include "base/text.hpp"
#include "net/client.hpp"
#include "webui/frontend_json.hpp"

namespace cv::webui {
namespace {

constexpr size_t kReplyShown = 512;

struct Answer {
  int status = 0;
  std::string body;
};

// Fails only when the fetch itself fails; an HTTP error status comes back as an Answer, so callers
// must check `status`.
Result<Answer> ask(const Context& ctx, const std::string& method, const std::string& url, std::string body,
                   Duration limit) {
  net::ClientOptions co;
  co.timeout = limit;
  co.maxRedirects = 0;
  net::Client client(co);
  net::ClientRequest req;
  req.method = method;
  req.url = url;
  // The GET callers pass an empty body and so send no Content-Type.
  if (!body.empty()) {
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(body);
  }
  auto res = client.fetch(ctx, req, 1 << 20);
  if (!res) return fail(res.error());
  return Answer{res->status, std::move(res->body)};
}

std::string routeUrl(const FrontEndOptions& opts, int port, std::string_view path) {
  return fmt::format("http://{}:{}{}", opts.host, port, path);
}

// At most kReplyShown bytes of a reply, trimmed, for an error text.
std::string shown(const std::string& body) {
  // The cut comes before the trim, so leading blanks count toward the limit.
  return std::string(trimSpace(std::string_view(body).substr(0, kReplyShown)));
}

}  // namespace

Status confirmAdmin(const Context& ctx, int port, const std::string& email, const std::string& password,
                    const FrontEndOptions& opts) {
  auto res = ask(ctx, "POST", routeUrl(opts, port, "/api/v1/auths/signin"), signinBody(email, password),
                 opts.signupLimit);
  if (!res) return failWrap("sign in with the claimed account", res.error());
  if (res->status != 200)
    return fail(fmt::format("sign in with the claimed account: HTTP {}: {}", res->status, shown(res->body)));
  // A 200 is not enough: an account that is still pending can sign in too. A reply without a role
  // gives an empty string and fails here as well.
  std::string role = signinRole(res->body);
  if (role != "admin") return fail(fmt::format("the claimed account signs in as {}, not as admin", goQuote(role)));
  return ok();
}

bool webUIReady(const Context& ctx, int port, const FrontEndOptions& opts) {
  auto res = ask(ctx, "GET", routeUrl(opts, port, "/health"), {}, opts.readyLimit);
  return res && res->status == 200;
}

Onboarding webUIOnboarding(const Context& ctx, int port, const FrontEndOptions& opts) {
  auto res = ask(ctx, "GET", routeUrl(opts, port, "/api/config"), {}, opts.configLimit);
  // Both fields stay false here, so a caller must look at `answered` before it takes `onboarding`
  // == false to mean that an account exists.
  if (!res || res->status != 200) return {};
  auto flag = parseOnboarding(res->body);
  if (!flag) return {};
  return {*flag, true};
}

std::string signupName(std::string_view email) {
  auto at = email.find('@');
  // Without the test for 0, "@example.com" would give an empty name.
  if (at == std::string_view::npos || at == 0) return std::string(email);
  return std::string(email.substr(0, at));
}

Status webUISignup(const Context& ctx, int port, const std::string& email, const std::string& password,
                   const FrontEndOptions& opts) {
  auto res = ask(ctx, "POST", routeUrl(opts, port, "/api/v1/auths/signup"),
                 signupBody(signupName(email), email, password), opts.signupLimit);
  // With no HTTP reply there is nothing to interpret, so the claim ends without a sign-in.
  if (!res) return failWrap("signup", res.error());
  if (res->status != 200) {
    // A refusal may only mean that an account exists already. The sign-in is tried when the front
    // end clearly says it is no longer onboarding; otherwise the signup's own error is the useful
    // one. This path makes three requests, whose default limits add up to 10 + 4 + 10 = 24
    // seconds.
    Onboarding now = webUIOnboarding(ctx, port, opts);
    if (!now.answered || now.onboarding) return fail(fmt::format("signup HTTP {}: {}", res->status, shown(res->body)));
  }
  return confirmAdmin(ctx, port, email, password, opts);
}

}  // namespace cv::webui
