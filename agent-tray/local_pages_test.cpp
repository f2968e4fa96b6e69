// The sign-in and settings servers over real loopback HTTP, including requests another
// web site could make.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "agent-tray/settings_server.hpp"
#include "agent-tray/setup_server.hpp"
#include "base/json.hpp"
#include "base/task.hpp"
#include "net/client.hpp"
#include "net/url.hpp"

namespace cv::tray {
namespace {

// The parts of a reply that the tests read. When no reply arrived, `status` is -1 and `body` holds
// the error message.
struct Sent {
  int status = 0;
  std::string body;
  std::string location;
};

// Makes a new client for each request and follows no redirect, so a 302 can be checked by its
// Location. The given headers may include Host and Origin, which lets a test pose as a page of
// another site.
Sent send(const std::string& method, const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers = {},
          std::string body = {}) {
  net::ClientOptions o;
  o.maxRedirects = 0;
  net::Client client(o);
  net::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  for (auto& [k, v] : headers) req.headers.set(k, v);
  auto res = client.fetch(Context(), std::move(req));
  // No HTTP status is -1, so a server that has gone away can't be mistaken for one that refused.
  if (!res) return {-1, res.error().message(), ""};
  return {res->status, res->body, res->headers.get("Location")};
}

// Returns the text after the first `before` up to the next `after`, or an empty string when
// `before` is missing. For ("x=1&y", "x=", "&"), `a` moves from 0 to 2, "&" is found at 3, and one
// character, "1", is returned. Without an `after` the count is huge and substr stops at the end of
// the text.
std::string between(const std::string& text, const std::string& before, const std::string& after) {
  auto a = text.find(before);
  if (a == std::string::npos) return {};
  a += before.size();
  return text.substr(a, text.find(after, a) - a);
}

// Runs the sign-in server as a background task. Tests call start() themselves, then talk to the
// server at `page_`.
class SetupServerTest : public ::testing::Test {
 protected:
  void start() {
    callbacks_.onAddress = [this](const std::string& url) { address_.set_value(url); };
    callbacks_.onSignedIn = [this](const AppConfig& cfg) {
      signedIn_.push_back(cfg);
    };
    opts_.hostName = "Work PC";
    opts_.shutdownDelay = std::chrono::milliseconds(10);
    // The callbacks and options must be filled in before this line, as the task may read them at
    // once.
    task_ = Task::start(ctx_, [this](const Context& c) { runSetupServer(c, controlUrl_, callbacks_, opts_); });
    auto f = address_.get_future();
    // The time limit turns a server that never reports its address into a failure; f.get() alone
    // would wait forever.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    page_ = f.get();
    page_.pop_back();  // no trailing "/"
  }
  // The callback address the control server was given, as the /go redirect names it.
  std::string callbackUrl() {
    // The state isn't handed to the test directly, so it is read from the redirect. The callback
    // sits there as an encoded query value and needs decoding before it can be requested; the
    // added "&" gives between() an end mark even if the value comes last.
    Sent go = send("GET", page_ + "/go");
    EXPECT_EQ(go.status, 302);
    auto url = net::Url::parse(go.location);
    EXPECT_TRUE(url);
    return net::urlDecode(between(go.location + "&", "agent_callback=", "&"));
  }

  Context ctx_;
  ControlUrlSource controlUrl_{"https://control.example"};
  SetupCallbacks callbacks_;
  SetupServerOptions opts_;
  std::promise<std::string> address_;
  // One entry for each onSignedIn call, so the size shows how often sign-in was reported.
  std::vector<AppConfig> signedIn_;
  std::string page_;
  // Declared last and so destroyed first, while the members its server uses still exist.
  Task task_;
};

TEST_F(SetupServerTest, SignsInOnceWithThisRunsStateOnly) {
  start();
  Sent home = send("GET", page_ + "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("Continue — sign in at control.example"), std::string::npos);
  EXPECT_EQ(send("GET", page_ + "/nothing").body, "404 page not found");

  std::string callback = callbackUrl();
  ASSERT_TRUE(callback.starts_with(page_ + "/auth/callback?state="));
  // `callback` was taken before this second /go and is used again below, so the state has to stay
  // the same for the whole run, not change with each redirect.
  EXPECT_NE(send("GET", page_ + "/go").location.find("https://control.example/auth/device?agent_callback="), std::string::npos);

  // Forged callbacks: no state, or another run's.
  EXPECT_EQ(send("GET", page_ + "/auth/callback?token=evil").status, 403);
  EXPECT_EQ(send("GET", page_ + "/auth/callback?state=0000&token=evil").status, 403);
  // The right state without a token, or with an error, must not use up the sign-in: the same
  // callback still has to succeed further down.
  EXPECT_NE(send("GET", callback).body.find("No token received"), std::string::npos);
  // %3Cb%3E decodes to <b>, which must come back escaped, as text and not as markup.
  EXPECT_NE(send("GET", callback + "&error=%3Cb%3Edenied").body.find("&lt;b&gt;denied"), std::string::npos);
  EXPECT_TRUE(signedIn_.empty());

  Sent ok = send("GET", callback + "&token=good");
  EXPECT_NE(ok.body.find("Setup complete!"), std::string::npos);
  task_.join();  // the server ends after sign-in
  ASSERT_EQ(signedIn_.size(), 1u);
  EXPECT_EQ(signedIn_[0].token, "good");
  // These values are derived: "relay." and port 443 are put around the control host, and "Work PC"
  // becomes a lower-case label with a hyphen for the space.
  EXPECT_EQ(signedIn_[0].relayAddr, "relay.control.example:443");
  EXPECT_EQ(signedIn_[0].subdomain, "work-pc");
  EXPECT_TRUE(signedIn_[0].meshEnabled && signedIn_[0].autoStart);
}

TEST_F(SetupServerTest, TheServerChoiceNeedsAPostFromThePageItself) {
  start();
  // The secret is read from the form's hidden field, as a browser would send it. 16 random bytes
  // make 32 hex digits.
  std::string secret = between(send("GET", page_ + "/").body, "name=\"secret\" value=\"", "\"");
  ASSERT_EQ(secret.size(), 32u);
  const std::vector<std::pair<std::string, std::string>> form = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // A wrong method gives 405 and not 403 because admitChange looks at the method before the
  // secret.
  EXPECT_EQ(send("GET", page_ + "/set-server?server=evil.example").status, 405);
  EXPECT_EQ(send("POST", page_ + "/set-server", form, "server=evil.example").status, 403);
  auto crossSite = form;
  crossSite.push_back({"Origin", "https://evil.example"});
  // Even the right secret doesn't help a request whose Origin is another site.
  EXPECT_EQ(send("POST", page_ + "/set-server", crossSite, "secret=" + secret + "&server=evil.example").status, 403);
  auto rebound = form;
  rebound.push_back({"Host", "evil.example"});
  EXPECT_EQ(send("POST", page_ + "/set-server", rebound, "secret=" + secret + "&server=evil.example").status, 403);
  EXPECT_EQ(controlUrl_.get(), "https://control.example");

  // Plain http to a remote host is turned down with an error page that shows the example address.
  Sent bad = send("POST", page_ + "/set-server", form, "secret=" + secret + "&server=http%3A%2F%2Fremote.example");
  EXPECT_NE(bad.body.find("look valid — use e.g. https://corvane.example.org"), std::string::npos);
  Sent good = send("POST", page_ + "/set-server", form, "secret=" + secret + "&server=self.example%3A8443%2F");
  EXPECT_EQ(good.status, 302);
  EXPECT_TRUE(good.location.starts_with("https://self.example:8443/auth/device?agent_callback="));
  EXPECT_EQ(controlUrl_.get(), "https://self.example:8443");
  // Nobody signs in here, so the server has to be ended through its context.
  ctx_.cancel();
}

// The same arrangement for the settings server, with counters for what its callbacks receive.
class SettingsServerTest : public ::testing::Test {
 protected:
  void start() {
    callbacks_.onAddress = [this](const std::string& url) { address_.set_value(url); };
    callbacks_.onSave = [this](const SettingsEdit& e) { saves_.push_back(e); };
    callbacks_.onSignOut = [this] { ++signOuts_; };
    // Long enough for the page to be fetched once more after a save, short enough for the join
    // that follows.
    opts_.finishDelay = std::chrono::milliseconds(200);
    snapshot_.deviceId = "laptop";
    snapshot_.controlUrl = "https://c.example";
    task_ = Task::start(ctx_, [this](const Context& c) { runSettingsServer(c, snapshot_, callbacks_, opts_); });
    auto f = address_.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    page_ = f.get();
    page_.pop_back();
    // The page script holds the secret as a JSON string, so its quotes mark where the value starts
    // and ends.
    secret_ = between(send("GET", page_ + "/").body, "const secret = \"", "\"");
  }
  std::vector<std::pair<std::string, std::string>> headers(bool withSecret = true) {
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
    if (withSecret) h.push_back({"X-Corvane-Secret", secret_});
    return h;
  }

  Context ctx_;
  SettingsSnapshot snapshot_;
  SettingsCallbacks callbacks_;
  SettingsServerOptions opts_;
  std::promise<std::string> address_;
  std::vector<SettingsEdit> saves_;
  int signOuts_ = 0;
  std::string page_, secret_;
  Task task_;
};

TEST_F(SettingsServerTest, ChangesNeedPostAndThePagesSecret) {
  start();
  ASSERT_EQ(secret_.size(), 32u);
  // Unlike the sign-in server, which answers 404, this one serves its page for an unknown path.
  EXPECT_NE(send("GET", page_ + "/anything").body.find("Corvane Settings"), std::string::npos);
  EXPECT_EQ(send("GET", page_ + "/save").status, 405);
  EXPECT_EQ(send("GET", page_ + "/signout").status, 405);
  EXPECT_EQ(send("POST", page_ + "/signout", headers(false)).status, 403);
  auto crossSite = headers();
  // Browsers send the literal "null" for opaque origins, such as a sandboxed frame. It counts as a
  // foreign Origin, not as a missing one.
  crossSite.push_back({"Origin", "null"});
  EXPECT_EQ(send("POST", page_ + "/save", crossSite, "{}").status, 403);
  EXPECT_EQ(send("POST", page_ + "/save", headers(), "not json").status, 400);
  EXPECT_TRUE(saves_.empty());
  EXPECT_EQ(signOuts_, 0);

  // The keys differ in case from the ones the page sends and must still match. The empty name
  // reaches onSave as it is; only the page's script holds back an empty name.
  Sent saved = send("POST", page_ + "/save", headers(), R"({"deviceid": "", "MESHENABLED": true, "AutoStart": true})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, "{\"ok\":true}");
  ASSERT_EQ(saves_.size(), 1u);
  EXPECT_EQ(saves_[0].deviceId, "");
  EXPECT_TRUE(saves_[0].meshEnabled && saves_[0].autoStart);
  // The page keeps its snapshot until the server has shut down.
  EXPECT_NE(send("GET", page_ + "/").body.find("value=\"laptop\""), std::string::npos);
  // Nothing cancels the context here: the save itself must end the server, after which a request
  // gets no reply.
  task_.join();
  EXPECT_EQ(send("GET", page_ + "/").status, -1);
}

}  // namespace
}  // namespace cv::tray
