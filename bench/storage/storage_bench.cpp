// Helpers of the storage benchmark (bench/storage/run):
//   storage_bench serve <root>              a storage node on 127.0.0.1, prints "port=N fp=X"
//   storage_bench small <url> <fp> <n>      uploads n distinct 4 KiB blobs, prints blobs/s
//   storage_bench fsync <dir> <n>           writes and fsyncs n 4 KiB files, prints files/s
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

#include "net/crypto.hpp"
#include "net/hosted_server.hpp"
#include "storage/server.hpp"

using namespace cv;

namespace {

constexpr const char* kToken = "bench-token";

class BenchValidator final : public net::AuthValidator {
 public:
  Result<std::string> validate(const Context&, const std::string& token) override {
    if (token == kToken) return std::string("bench-user");
    return fail("unknown token");
  }
};

std::string blob(int i) {
  std::string b(4096, 'b');
  std::snprintf(b.data(), b.size(), "blob %d", i);
  return b;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int serve(const std::string& root) {
  storage::Config cfg;
  cfg.userId = "bench-user";
  cfg.deviceId = "bench";
  cfg.root = root;
  cfg.listenHost = "127.0.0.1";
  cfg.port = 0;
  cfg.maxBytes = int64_t(1) << 40;
  cfg.authValidator = std::make_shared<BenchValidator>();
  auto server = storage::Server::start(cfg);
  if (!server) {
    std::fprintf(stderr, "start: %s\n", server.error().what());
    return 1;
  }
  std::printf("port=%d fp=%s\n", (*server)->port(), (*server)->certFingerprint().c_str());
  std::fflush(stdout);
  Context ctx;
  auto st = (*server)->serve(ctx);
  return st ? 0 : 1;
}

int small(const std::string& url, const std::string& fp, int n) {
  auto client = net::pinnedClient(fp);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    std::string body = blob(i);
    net::ClientRequest req;
    req.method = "POST";
    req.url = url + "/v1/blobs";
    req.headers.set("Authorization", std::string("Bearer ") + kToken);
    req.headers.set("X-CV-SHA256", net::sha256Hex(body));
    req.body = std::move(body);
    auto r = client->fetch(Context(), std::move(req));
    if (!r || r->status != 200) {
      std::fprintf(stderr, "upload %d failed: %s\n", i, r ? r->body.c_str() : r.error().what());
      return 1;
    }
  }
  std::printf("%.1f\n", n / seconds(start));
  return 0;
}

int fsyncFiles(const std::string& dir, int n) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    std::string path = dir + "/f" + std::to_string(i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string body = blob(i);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != ssize_t(body.size()) || ::fsync(fd) != 0) return 1;
    ::close(fd);
  }
  std::printf("%.1f\n", n / seconds(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "small" && argc == 5) return small(argv[2], argv[3], std::stoi(argv[4]));
  if (mode == "fsync" && argc == 4) return fsyncFiles(argv[2], std::stoi(argv[3]));
  std::fprintf(stderr, "usage: storage_bench serve <root> | small <url> <fp> <n> | fsync <dir> <n>\n");
  return 2;
}
