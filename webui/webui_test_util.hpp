#pragma once
// Tests only: a uv release served from loopback whose archive holds the fake uv of
// testdata/, and the environment the fake uv needs to "install" the fake front end.
// Needs CV_WEBUI_TESTDATA (the testdata folder) defined by the test target.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ai/archive_test_util.hpp"
#include "base/files.hpp"
#include "net/crypto.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/scoped_env.hpp"
#include "webui/release.hpp"

namespace cv::webui {

inline std::string webuiTestdata(const std::string& name) { return std::string(CV_WEBUI_TESTDATA) + "/" + name; }

inline constexpr const char* kPinnedTestVersion = "0.6.5";

// A loopback server publishing the fake uv in an archive ("tgz" or "zip") at `binPath`.
class UvReleaseServer {
 public:
  explicit UvReleaseServer(const std::string& kind = "tgz", const std::string& binPath = "uv-x86_64-linux/uv") {
    std::string uv = readFile(webuiTestdata("fake_uv.sh")).value_or("");
    archive_ = ai::makeArchive(kind, {{binPath, uv}, {"uv-x86_64-linux/README", "uv"}});
    path_ = kind == "zip" ? "/dl/uv.zip" : "/dl/uv.tar.gz";
    http_.on("GET", path_, testing::Reply(200).body(archive_));
    release_ = {"0.5.0", http_.url() + path_, net::sha256Hex(archive_), binPath, kPinnedTestVersion};
  }
  const UvRelease& release() const { return release_; }
  // The record as the control server's /api/webui-runtime sends it.
  std::string recordJson() const {
    return R"({"version":")" + release_.version + R"(","url":")" + release_.url + R"(","sha256":")" +
           release_.sha256 + R"(","bin_path":")" + release_.binPath + R"(","webui_version":")" +
           release_.webuiVersion + R"("})";
  }
  testing::FakeHttpServer& http() { return http_; }

 private:
  testing::FakeHttpServer http_;
  std::string archive_, path_;
  UvRelease release_;
};

// The fake uv finds the fake front end through this variable (uv inherits the service's
// environment).
struct FakeFrontEndSource {
  testing::ScopedEnv source{"CV_FAKE_WEBUI_SOURCE", webuiTestdata("fake_open_webui.py")};
};

// A loopback port that was free a moment ago, for a front end that takes a fixed port.
inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace cv::webui
