// The cost of the pattern checks on a chat request, against an unscreened relay of the same
// body measured in the same run (the body written into a loopback TCP connection and read
// out of it whole). The screen is `apply` with 50 blocked patterns (literals and
// expressions) in redact mode plus PII redaction, on one message of 1 KiB, 1 MiB and 20 MiB.
// Then a pattern that is catastrophic for a backtracking engine, on 1 MiB and 2 MiB of input:
// the time should about double.
#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/json.hpp"
#include "guardrails/patterns.hpp"
#include "platform/socket_io.hpp"
#include "platform/tcp_listener.hpp"

namespace cv {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr int kPatternCount = 50;
constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;

// Best time of `rounds` runs of `op` repeated `batch` times, per call.
template <class Op>
double bestSeconds(int rounds, int batch, Op&& op) {
  double best = 1e9;
  for (int r = 0; r < rounds; r++) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < batch; i++) op();
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - start).count() / batch);
  }
  return best;
}

struct Loopback {
  int writer = -1;
  int reader = -1;
  Loopback() = default;
  Loopback(Loopback&& other) noexcept : writer(std::exchange(other.writer, -1)), reader(std::exchange(other.reader, -1)) {}
  Loopback& operator=(Loopback&&) = delete;
  ~Loopback() {
    if (writer >= 0) platform::socketClose(writer);
    if (reader >= 0) platform::socketClose(reader);
  }
};

Result<Loopback> connectLoopback() {
  auto listener = platform::TcpListener::listen("127.0.0.1", 0);
  if (!listener) return fail(listener.error());
  auto addrs = platform::lookupHost("127.0.0.1", (*listener)->port());
  if (!addrs || addrs->empty()) return fail("no loopback address");
  Loopback pair;
  auto fd = platform::socketOpenFor(addrs->front());
  if (!fd) return fail(fd.error());
  pair.writer = *fd;
  auto connected = platform::socketConnect(pair.writer, addrs->front());
  if (!connected) return fail(connected.error());
  auto accepted = (*listener)->accept();
  if (!accepted) return fail(accepted.error());
  pair.reader = accepted->fd;
  if (!*connected) {
    if (auto w = platform::socketWait(pair.writer, platform::SocketWait::kWrite, std::nullopt); !w) return fail(w.error());
    if (auto st = platform::socketConnectResult(pair.writer); !st) return fail(st.error());
  }
  return pair;
}

// One unscreened relay: the body written into the connection and read out of it whole.
Status relayOnce(const Loopback& pair, std::string_view body, std::string& received) {
  Status sent;
  std::thread writer([&] {
    size_t off = 0;
    while (off < body.size()) {
      auto io = platform::socketSend(pair.writer, body.substr(off));
      if (io.wouldBlock() || io.interrupted()) {
        if (auto w = platform::socketWait(pair.writer, platform::SocketWait::kWrite, std::nullopt); !w) {
          sent = fail(w.error());
          return;
        }
        continue;
      }
      if (io.error) {
        sent = fail(platform::socketErrorText(io.error));
        return;
      }
      off += io.bytes;
    }
  });
  received.clear();
  std::string buf(256 * kKiB, '\0');
  Status got;
  while (received.size() < body.size()) {
    auto io = platform::socketReceive(pair.reader, buf.data(), buf.size());
    if (io.wouldBlock() || io.interrupted()) {
      if (auto w = platform::socketWait(pair.reader, platform::SocketWait::kRead, std::nullopt); !w) {
        got = fail(w.error());
        break;
      }
      continue;
    }
    if (io.error || io.bytes == 0) {
      got = fail("relay ended early");
      break;
    }
    received.append(buf.data(), io.bytes);
  }
  writer.join();
  if (!sent) return sent;
  return got;
}

guardrails::Guardrails benchGuardrails() {
  guardrails::Guardrails g;
  g.blockedAction = "redact";
  g.piiRedact = true;
  for (int i = 0; g.blockedPatterns.size() < kPatternCount; i++) {
    if (i % 3 == 2) g.blockedPatterns.push_back(fmt::format("/project-{}-[0-9a-f]{{8}}/", i));
    else g.blockedPatterns.push_back(fmt::format("codename-{}", i));
  }
  return g;
}

// Ordinary prose with, now and then, a blocked word, an e-mail address and a phone number.
std::string chatBody(size_t contentBytes) {
  static const std::string prose =
      "The quarterly report covers revenue, hiring and the migration of the storage cluster. ";
  static const std::string matches = "Ask codename-7 at ops@example.com or 555-123-4567. ";
  std::string content;
  content.reserve(contentBytes + prose.size());
  for (int i = 0; content.size() < contentBytes; i++) content += (i % 10 == 3) ? matches : prose;
  content.resize(contentBytes);
  Json body = {{"model", "gpt-4o-mini"}, {"messages", Json::array({Json{{"role", "user"}, {"content", content}}})}};
  return jsonCompact(body);
}

int run() {
  auto pair = connectLoopback();
  if (!pair) {
    fmt::print(stderr, "loopback: {}\n", pair.error().message());
    return 1;
  }
  const guardrails::Guardrails g = benchGuardrails();
  fmt::print("apply: {} blocked patterns (redact) + PII redaction, against a loopback relay of the same body\n",
             kPatternCount);
  fmt::print("{:>8} {:>12} {:>12} {:>8}\n", "content", "relay ms", "screen ms", "ratio");
  struct Size {
    const char* name;
    size_t bytes;
    int rounds;
    int batch;
  } sizes[] = {{"1KiB", kKiB, 5, 2000}, {"1MiB", kMiB, 5, 5}, {"20MiB", 20 * kMiB, 3, 1}};
  std::string received;
  for (const auto& s : sizes) {
    std::string body = chatBody(s.bytes);
    auto warm = guardrails::apply(g, body);  // compiles the patterns once, as the cache keeps them
    if (!warm.body) {
      fmt::print(stderr, "the screen changed nothing\n");
      return 1;
    }
    Status relayed;
    double relay = bestSeconds(s.rounds, s.batch, [&] {
      if (relayed) relayed = relayOnce(*pair, body, received);
    });
    if (!relayed) {
      fmt::print(stderr, "relay: {}\n", relayed.error().message());
      return 1;
    }
    double screen = bestSeconds(s.rounds, s.batch, [&] { (void)guardrails::apply(g, body); });
    fmt::print("{:>8} {:>12.3f} {:>12.3f} {:>8.1f}\n", s.name, relay * 1e3, screen * 1e3, screen / relay);
  }

  // "(a+)+$" as given, and unanchored "(a+)+c", which makes the engine read the whole input.
  for (const char* pattern : {"/(a+)+$/", "/(a+)+c/"}) {
    guardrails::Guardrails pathological;
    pathological.blockedPatterns = {pattern};
    fmt::print("\npattern {} on a...ab (block mode, no match)\n{:>8} {:>12}\n", pattern, "input", "ms");
    double previous = 0;
    for (size_t mib : {1, 2}) {
      std::string text = std::string(mib * kMiB, 'a') + "b";
      double t = bestSeconds(5, 1, [&] { (void)guardrails::scrubContent(pathological, text); });
      fmt::print("{:>6}MiB {:>12.3f}\n", mib, t * 1e3);
      if (previous > 0) fmt::print("2 MiB / 1 MiB time ratio: {:.2f} (linear: about 2)\n", t / previous);
      previous = t;
    }
  }
  fmt::print("(best of several runs each)\n");
  return 0;
}

}  // namespace
}  // namespace cv

int main() { return cv::run(); }
