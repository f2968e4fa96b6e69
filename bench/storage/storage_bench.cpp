// Helpers of the storage benchmark (bench/storage/run):
//   storage_bench serve <root>              a storage node on 127.0.0.1, prints "port=N fp=X"
//   storage_bench small <url> <fp> <n>      uploads n distinct 4 KiB blobs, prints blobs/s
//   storage_bench fsync <dir> <n>           writes and fsyncs n 4 KiB files, prints files/s
//   storage_bench index <dir> <per-round> <rounds> <rows>...
//                                           one node per index size, seeded with that many
//                                           rows; small uploads to each in turn, round after
//                                           round, so that load from elsewhere falls on all
//                                           alike; prints uploads/s per size and the ratio to
//                                           the first size
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/integer_text.hpp"
#include "base/json.hpp"
#include "base/task.hpp"
#include "bench/storage/seed_index.hpp"
#include "net/crypto.hpp"
#include "hosted/auth.hpp"
#include "hosted/pinned.hpp"
#include "storage/server.hpp"

using namespace cv;

namespace {

constexpr const char* kToken = "bench-token";
constexpr int64_t kBlobBytes = 4096;

// Accepts the token that call() sends and maps it to the user id that nodeConfig and the seeded
// rows also use.
class BenchValidator final : public hosted::AuthValidator {
 public:
  Result<std::string> validate(const Context&, const std::string& token) override {
    if (token == kToken) return std::string("bench-user");
    return fail("unknown token");
  }
};

// The text and its terminating NUL overwrite the start of the filler: blob 7 is "blob 7", a NUL
// and 4089 times 'b'. The same number gives the same bytes, so distinct content needs distinct
// numbers.
std::string blob(int64_t i) {
  std::string b(kBlobBytes, 'b');
  std::snprintf(b.data(), b.size(), "blob %lld", static_cast<long long>(i));
  return b;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

storage::Config nodeConfig(const std::string& root) {
  storage::Config cfg;
  cfg.userId = "bench-user";
  cfg.deviceId = "bench";
  cfg.root = root;
  cfg.listenHost = "127.0.0.1";
  // Port 0 lets the system pick a free port, so several nodes can run side by side; callers read
  // the choice back through port().
  cfg.port = 0;
  // 1 TiB. The cast comes first because shifting a 32-bit int by 40 would be undefined.
  cfg.maxBytes = int64_t(1) << 40;
  cfg.authValidator = std::make_shared<BenchValidator>();
  return cfg;
}

Result<net::Client::Full> call(net::Client& client, net::ClientRequest req) {
  req.headers.set("Authorization", std::string("Bearer ") + kToken);
  return client.fetch(Context().withTimeout(std::chrono::seconds(60)), std::move(req));
}

// Uploads blobs first..first+n-1 through POST /v1/blobs.
Status uploadBlobs(net::Client& client, const std::string& url, int64_t first, int64_t n) {
  for (int64_t i = first; i < first + n; ++i) {
    std::string body = blob(i);
    net::ClientRequest req;
    req.method = "POST";
    req.url = url + "/v1/blobs";
    // The hash has to be taken before the next statement moves the body away.
    req.headers.set("X-CV-SHA256", net::sha256Hex(body));
    req.body = std::move(body);
    auto r = call(client, std::move(req));
    if (!r) return failWrap("upload " + std::to_string(i), r.error());
    if (r->status != 200) return fail("upload " + std::to_string(i) + ": " + r->body);
  }
  return ok();
}

// Prints the port and fingerprint once the server has started, then blocks in serve().
int serve(const std::string& root) {
  auto server = storage::Server::start(nodeConfig(root));
  if (!server) {
    std::fprintf(stderr, "start: %s\n", server.error().what());
    return 1;
  }
  std::printf("port=%d fp=%s\n", (*server)->port(), (*server)->certFingerprint().c_str());
  // Output to a pipe is buffered, so without the flush a script waiting for this line would not
  // see it while the node runs.
  std::fflush(stdout);
  Context ctx;
  auto st = (*server)->serve(ctx);
  return st ? 0 : 1;
}

// Numbering starts at 0 on each run, so a second run against the same node sends content it
// already has. The time includes building and hashing each blob, not just the request.
int small(const std::string& url, const std::string& fp, int64_t n) {
  auto client = hosted::pinnedClient(fp);
  auto start = std::chrono::steady_clock::now();
  if (auto st = uploadBlobs(*client, url, 0, n); !st) {
    std::fprintf(stderr, "%s\n", st.error().what());
    return 1;
  }
  std::printf("%.1f\n", double(n) / seconds(start));
  return 0;
}

// The folder must exist; files left from an earlier run are truncated and written again. The time
// covers the open, write, fsync and close of each file.
int fsyncFiles(const std::string& dir, int64_t n) {
  auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; ++i) {
    std::string path = dir + "/f" + std::to_string(i);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string body = blob(i);
    // A short write counts as a failure, like an error from open or fsync.
    if (fd < 0 || ::write(fd, body.data(), body.size()) != ssize_t(body.size()) || ::fsync(fd) != 0) return 1;
    ::close(fd);
  }
  std::printf("%.1f\n", double(n) / seconds(start));
  return 0;
}

// A node over a seeded index, served on its own task.
struct SeededNode {
  int64_t rows = 0;
  std::unique_ptr<storage::Server> server;
  std::unique_ptr<net::Client> client;
  // Declared after server, so it is destroyed first: the task works on the server through a raw
  // pointer.
  Task serving;
  std::string url;
  // This and uploadSeconds add up over all rounds, so the printed rate is total uploads over total
  // time, not a mean of per-round rates.
  int64_t uploaded = 0;
  double uploadSeconds = 0;
};

// The node's own count must agree with the seeded rows plus what was uploaded.
Status checkTotals(SeededNode& node) {
  net::ClientRequest req;
  req.method = "GET";
  req.url = node.url + "/v1/health";
  auto r = call(*node.client, std::move(req));
  if (!r) return failWrap("health", r.error());
  auto health = parseJson(r->body);
  if (!health) return failWrap("health", health.error());
  // The byte check works because seeded rows have the size of a real upload. For 1000 seeded rows
  // and two rounds of 50 uploads, the node must report 1100 blobs and 1100 * 4096 = 4505600 bytes.
  int64_t count = node.rows + node.uploaded;
  if ((*health)["blob_count"] != count || (*health)["used_bytes"] != count * kBlobBytes) {
    return fail("health of the node with " + std::to_string(node.rows) + " rows: " + r->body + ", expected " +
                std::to_string(count) + " blobs");
  }
  return ok();
}

// Seeds and starts all the nodes first, then uploads to them in turn, and prints the table last.
// Any failure ends the run with 1.
int indexScaling(const std::string& dir, int64_t perRound, int64_t rounds, const std::vector<int64_t>& sizes) {
  std::vector<SeededNode> nodes(sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    SeededNode& n = nodes[i];
    n.rows = sizes[i];
    // The sizes must differ and the folder must be fresh: seedIndex adds to rows already there,
    // and checkTotals would then find more than it expects.
    std::string root = dir + "/rows-" + std::to_string(n.rows);
    auto start = std::chrono::steady_clock::now();
    if (auto st = bench::seedIndex(root, n.rows, kBlobBytes); !st) {
      std::fprintf(stderr, "%s\n", st.error().what());
      return 1;
    }
    std::printf("seeded %lld rows in %.1f s\n", static_cast<long long>(n.rows), seconds(start));
    auto server = storage::Server::start(nodeConfig(root));
    if (!server) {
      std::fprintf(stderr, "start: %s\n", server.error().what());
      return 1;
    }
    n.server = std::move(*server);
    // The client is pinned to this node's certificate, so it can be made only after the server has
    // started.
    n.client = hosted::pinnedClient(n.server->certFingerprint());
    n.url = "https://127.0.0.1:" + std::to_string(n.server->port());
    n.serving = Task::start(Context(), [s = n.server.get()](const Context& ctx) { (void)s->serve(ctx); });
  }
  // With two nodes and 50 per round, the first round sends blobs 0 to 49 to one node and 50 to 99
  // to the other; the second round goes on at 100.
  int64_t next = 0;  // every upload anywhere is new content
  for (int64_t round = 0; round < rounds; ++round) {
    for (auto& n : nodes) {
      auto start = std::chrono::steady_clock::now();
      if (auto st = uploadBlobs(*n.client, n.url, next, perRound); !st) {
        std::fprintf(stderr, "%s\n", st.error().what());
        return 1;
      }
      n.uploadSeconds += seconds(start);
      n.uploaded += perRound;
      next += perRound;
    }
  }
  std::printf("%12s %12s %16s\n", "index rows", "uploads/s", "ratio to first");
  // main asks for at least one size, so there is a first node. If it manages 50 uploads/s and
  // another 40, the other's ratio is 0.80.
  double reference = double(nodes[0].uploaded) / nodes[0].uploadSeconds;
  for (auto& n : nodes) {
    // A node's rate is printed only after its totals agree, so a node that lost or miscounted
    // uploads gives no figure.
    if (auto st = checkTotals(n); !st) {
      std::fprintf(stderr, "%s\n", st.error().what());
      return 1;
    }
    double rate = double(n.uploaded) / n.uploadSeconds;
    std::printf("%12lld %12.1f %16.2f\n", static_cast<long long>(n.rows), rate, rate / reference);
  }
  for (auto& n : nodes) n.serving.stop();
  return 0;
}

// A count from the command line; -1 when it is not a whole number of at least 0.
int64_t count(const char* text) {
  // Unreadable and negative text both become -1, which leaves callers one test: above 0 for
  // amounts of work, at least 0 for index sizes, where 0 means an empty index.
  auto v = parseInt64(text);
  return v && *v >= 0 ? *v : -1;
}

int usage() {
  std::fprintf(stderr,
               "usage: storage_bench serve <root> | small <url> <fp> <n> | fsync <dir> <n> |\n"
               "       index <dir> <per-round> <rounds> <rows>...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the peer has closed then returns an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return serve(argv[2]);
  if (mode == "small" && argc == 5 && count(argv[4]) > 0) return small(argv[2], argv[3], count(argv[4]));
  if (mode == "fsync" && argc == 4 && count(argv[3]) > 0) return fsyncFiles(argv[2], count(argv[3]));
  // Six arguments guarantee at least one index size, which indexScaling needs as its reference.
  if (mode == "index" && argc >= 6 && count(argv[3]) > 0 && count(argv[4]) > 0) {
    std::vector<int64_t> sizes;
    for (int i = 5; i < argc; ++i) {
      if (count(argv[i]) < 0) return usage();
      sizes.push_back(count(argv[i]));
    }
    return indexScaling(argv[2], count(argv[3]), count(argv[4]), sizes);
  }
  return usage();
}
