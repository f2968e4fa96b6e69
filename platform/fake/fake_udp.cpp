/*
 * Carries datagrams between sockets inside one process. A send asks the rule for the datagram's
 * fate, logs it, and drops it, parks it, or puts it in the mailbox bound to the target address,
 * where a receive picks it up. All sockets share one State with a single mutex and condition
 * variable, so an arrival wakes every waiting receiver and each checks its own mailbox again.
 */
#include "platform/fake/fake_udp.hpp"

#include <algorithm>
#include <cstring>

namespace cv::platform {
namespace {

class FakeUdpSocket final : public UdpSocket {
 public:
  FakeUdpSocket(std::shared_ptr<FakeUdpNetwork::State> state, std::string address, int port,
                std::shared_ptr<FakeUdpNetwork::State::Mailbox> mailbox)
      : state_(std::move(state)), address_(std::move(address)), port_(port), mailbox_(std::move(mailbox)) {}
  ~FakeUdpSocket() override { close(); }

  Status sendTo(std::string_view address, std::string_view bytes) override {
    auto parsed = parseUdpAddress(address);
    if (!parsed) return fail(parsed.error());
    // Rebuilt from the parsed parts so that it has the same form as the keys in the bound table.
    const std::string to = formatUdpAddress(parsed->host, parsed->port);
    std::lock_guard lock(state_->mu);
    if (closed_) return fail(errUdpClosed());
    // The rule runs with the network's mutex held, so it must not call back into the network or
    // its sockets.
    auto fate = state_->rule ? state_->rule(address_, to, bytes) : FakeUdpNetwork::Fate::Deliver;
    FakeUdpNetwork::Sent record{address_, to, std::string(bytes), fate};
    state_->sent.push_back(record);
    if (fate == FakeUdpNetwork::Fate::Hold) state_->held.push_back(std::move(record));
    if (fate == FakeUdpNetwork::Fate::Deliver) state_->deliverLocked(address_, to, std::string(bytes));
    return ok();
  }

  Result<UdpReceived> receiveFrom(const Context& ctx, std::span<char> buffer,
                                  std::optional<TimePoint> deadline) override {
    // Kept apart from ctx so that the loop can tell a passed deadline (errUdpTimeout) from the
    // caller's own context ending.
    Context wait = deadline ? ctx.withDeadline(*deadline, state_->clock) : ctx;
    // The hook holds its own reference to the state and does not touch the socket.
    auto state = state_;
    // Declared before the lock, so the hook (which takes the lock) is removed after the
    // lock is given up.
    CancelHook hook = wait.onCancel([state] {
      { std::lock_guard lock(state->mu); }
      // The empty locked block above makes the hook wait until a receiver is either asleep or yet
      // to check, so this wakeup cannot be missed.
      state->arrived.notify_all();
    });
    std::unique_lock lock(state_->mu);
    for (;;) {
      // The order of these checks is the contract: a closed socket or ended context beats a
      // waiting datagram, and a waiting datagram beats a passed deadline. A deadline of "now"
      // therefore works as a poll.
      if (closed_) return fail(errUdpClosed());
      if (ctx.done()) return fail(ctx.err());
      if (!mailbox_->queue.empty()) break;
      if (wait.done()) return fail(errUdpTimeout());
      state_->arrived.wait(lock);
    }
    return takeLocked(buffer);
  }

  Result<std::optional<UdpReceived>> receiveNow(std::span<char> buffer) override {
    std::lock_guard lock(state_->mu);
    if (closed_) return fail(errUdpClosed());
    if (mailbox_->queue.empty()) return std::optional<UdpReceived>();
    return takeLocked(buffer);
  }

  int localPort() const override { return port_; }

  void close() override {
    {
      std::lock_guard lock(state_->mu);
      // The destructor closes again, and by then the address may belong to a newer socket, whose
      // binding a second erase would remove.
      if (closed_) return;
      closed_ = true;
      state_->bound.erase(address_);
    }
    // Wakes a receiver blocked on this socket so that it sees closed_.
    state_->arrived.notify_all();
  }

 private:
  // The first datagram of the mailbox, which is not empty; under state_->mu.
  UdpReceived takeLocked(std::span<char> buffer) {
    auto datagram = std::move(mailbox_->queue.front());
    mailbox_->queue.pop_front();
    UdpReceived got;
    got.datagramBytes = datagram.bytes.size();
    // A 10-byte datagram read into 4 bytes gives bytes 4, datagramBytes 10 and truncated true; the
    // other 6 bytes are gone with the datagram.
    got.bytes = std::min(got.datagramBytes, buffer.size());
    got.truncated = got.datagramBytes > buffer.size();
    got.from = datagram.from;
    std::memcpy(buffer.data(), datagram.bytes.data(), got.bytes);
    return got;
  }

  std::shared_ptr<FakeUdpNetwork::State> state_;
  const std::string address_;
  const int port_;
  std::shared_ptr<FakeUdpNetwork::State::Mailbox> mailbox_;
  bool closed_ = false;  // guarded by state_->mu
};

}  // namespace

void FakeUdpNetwork::State::deliverLocked(const std::string& from, const std::string& to, std::string bytes) {
  auto it = bound.find(to);
  if (it == bound.end()) {
    auto port = parseUdpAddress(to);
    if (port) it = bound.find(formatUdpAddress("0.0.0.0", port->port));
  }
  if (it == bound.end()) return;  // nobody listens there: the datagram is lost
  it->second->queue.push_back({from, std::move(bytes)});
  arrived.notify_all();
}

FakeUdpNetwork::FakeUdpNetwork(Clock& clock) : state_(std::make_shared<State>(clock)) {}

Result<std::unique_ptr<UdpSocket>> FakeUdpNetwork::bind(const std::string& hostIn, int port) {
  const std::string host = hostIn.empty() ? "0.0.0.0" : hostIn;
  std::lock_guard lock(state_->mu);
  if (port == 0) {
    while (state_->bound.contains(formatUdpAddress(host, state_->nextPort))) ++state_->nextPort;
    // The counter is shared by all hosts, so on a fresh network two binds with port 0 get 40000
    // and 40001 even on different hosts.
    port = state_->nextPort++;
  }
  std::string address = formatUdpAddress(host, port);
  // Only the identical address clashes; a wildcard socket and one on a specific host can share a
  // port.
  if (state_->bound.contains(address)) return fail("bind " + address + ": Address already in use");
  auto mailbox = std::make_shared<State::Mailbox>();
  state_->bound[address] = mailbox;
  return std::unique_ptr<UdpSocket>(std::make_unique<FakeUdpSocket>(state_, address, port, std::move(mailbox)));
}

void FakeUdpNetwork::setRule(Rule rule) {
  std::lock_guard lock(state_->mu);
  state_->rule = std::move(rule);
}

size_t FakeUdpNetwork::releaseHeld() {
  std::lock_guard lock(state_->mu);
  auto held = std::move(state_->held);
  state_->held.clear();
  // The rule is not asked again and nothing is logged twice. The receiver is looked up now, so a
  // datagram whose target has closed is lost but still counted.
  for (auto& d : held) state_->deliverLocked(d.from, d.to, std::move(d.bytes));
  return held.size();
}

std::vector<FakeUdpNetwork::Sent> FakeUdpNetwork::sent() const {
  std::lock_guard lock(state_->mu);
  return state_->sent;
}

}  // namespace cv::platform
