#pragma once
// What the gateway's tests share: a control server that knows a table of gateway keys and
// user tokens, and a handler that writes down who the authentication let through.
#include <map>
#include <mutex>
#include <string>

#include "base/json.hpp"
#include "hosted/auth.hpp"
#include "hosted/reply.hpp"
#include "testing/fake_control_server.hpp"

namespace cv::gateway::test {

inline constexpr const char* kKeyVerifyPath = "/api/ai-gateway-keys/verify";
inline constexpr const char* kTokenVerifyPath = "/auth/verify-token";

// Answers the key check and the token check by the bearer each call carries; anything not
// in the tables gets 401.
class KeyControl {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  KeyControl() {
    control.http().on("GET", kKeyVerifyPath, [this](net::Request& req, net::ResponseWriter& w) {
      answer(keys_, req, w);
    });
    control.http().on("GET", kTokenVerifyPath, [this](net::Request& req, net::ResponseWriter& w) {
      answer(tokens_, req, w);
    });
  }
  void setKey(const std::string& key, int status, std::string body) {
    std::lock_guard lock(mu_);
    keys_[key] = {status, std::move(body)};
  }
  void setToken(const std::string& token, const std::string& userId) {
    std::lock_guard lock(mu_);
    tokens_[token] = {200, "{\"user_id\":\"" + userId + "\"}"};
  }
  size_t keyChecks() { return control.http().count("GET", kKeyVerifyPath); }
  size_t tokenChecks() { return control.http().count("GET", kTokenVerifyPath); }
  std::string url() const { return control.url(); }

  testing::FakeControlServer control;

 private:
  void answer(const std::map<std::string, Answer>& table, net::Request& req, net::ResponseWriter& w) {
    std::string bearer = req.headers.get("Authorization");
    Answer a{401, "{\"error\":\"unauthorized\"}"};
    {
      std::lock_guard lock(mu_);
      if (auto it = table.find(bearer.substr(std::min<size_t>(bearer.size(), 7))); it != table.end()) a = it->second;
    }
    w.headers().set("Content-Type", "application/json");
    w.writeHeader(a.status);
    (void)w.write(a.body);
  }

  std::mutex mu_;  // guards keys_ and tokens_
  std::map<std::string, Answer> keys_;
  std::map<std::string, Answer> tokens_;
};

// "-" for an absent list, "[a,b]" for a present one.
inline std::string describeList(const hosted::ScopeList& list) {
  if (!list) return "-";
  std::string out = "[";
  for (size_t i = 0; i < list->size(); ++i) out += (i ? "," : "") + (*list)[i];
  return out + "]";
}

// "user=<id or -> scope=<- or routes.. providers.. tools.. agents..>".
inline std::string describeCaller(const net::Request& req) {
  const auto* user = req.attachment<hosted::AuthenticatedUser>();
  const auto* scope = req.attachment<hosted::KeyScope>();
  std::string out = "user=" + (user ? user->id : std::string("-")) + " scope=";
  if (!scope) return out + "-";
  return out + "routes" + describeList(scope->allowRoutes) + " providers" + describeList(scope->allowProviders) +
         " tools" + describeList(scope->allowTools) + " agents" + describeList(scope->allowAgents);
}

}  // namespace cv::gateway::test
