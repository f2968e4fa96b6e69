#pragma once
// An in-memory datagram network for tests of the relay and NAT code. Sockets bound on it
// reach each other by "host:port" (a socket bound to 0.0.0.0 takes datagrams for any host
// at its port). A rule decides each datagram's fate: delivered, dropped, or held until the
// test releases it, so loss and reordering are scripted instead of hoped for. Deadlines run
// on the network's clock.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "platform/udp_socket.hpp"

namespace cv::platform {

class FakeUdpNetwork final : public UdpNetwork {
 public:
  enum class Fate { Deliver, Drop, Hold };
  using Rule = std::function<Fate(const std::string& from, const std::string& to, std::string_view bytes)>;

  struct Sent {
    std::string from;
    std::string to;
    std::string bytes;
    Fate fate = Fate::Deliver;
  };

  explicit FakeUdpNetwork(Clock& clock = systemClock());
  // A port of 0 takes the next free one from 40000 up.
  Result<std::unique_ptr<UdpSocket>> bind(const std::string& host, int port) override;

  // Every datagram sent from now on goes through `rule` (none: all are delivered).
  void setRule(Rule rule);
  // Delivers the held datagrams in the order they were sent; gives how many there were.
  size_t releaseHeld();
  // Every datagram sent, with its fate.
  std::vector<Sent> sent() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The network's shared state; sockets keep it alive.
struct FakeUdpNetwork::State {
  struct Datagram {
    std::string from;
    std::string bytes;
  };
  struct Mailbox {
    std::deque<Datagram> queue;
  };

  explicit State(Clock& c) : clock(c) {}
  // Puts a datagram into the mailbox that takes `to`; a datagram nobody takes is lost.
  void deliverLocked(const std::string& from, const std::string& to, std::string bytes);

  Clock& clock;
  std::mutex mu;  // guards everything below
  std::condition_variable arrived;
  std::map<std::string, std::shared_ptr<Mailbox>> bound;  // by "host:port"
  Rule rule;
  std::vector<Sent> sent;
  std::vector<Sent> held;
  int nextPort = 40000;
};

}  // namespace cv::platform
