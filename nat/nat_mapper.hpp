#pragma once
// The router mapping of the WireGuard listen port over the mesh's life: one attempt at
// start, then a renewal every 25 minutes of the 60-minute lease while a mapping holds, or
// a new attempt every 5 minutes while none does; the mapping is removed at stop. A failed
// attempt is logged only after a quiet hour without failures.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/task.hpp"
#include "nat/port_mapper.hpp"

namespace cv::nat {

struct NatMapperSettings {
  Duration renewEvery = std::chrono::seconds(1500);
  Duration retryEvery = std::chrono::seconds(300);
  Duration failLogQuiet = std::chrono::seconds(3600);
  // Bounds the removal at stop (a silent NAT-PMP router takes 7.75 s of retries).
  Duration removalTimeout = std::chrono::seconds(10);
};

struct MappedEndpoint {
  std::string externalIp;
  int externalPort = 0;
};

class NatMapper {
 public:
  NatMapper(std::unique_ptr<PortMapper> mapper, Clock& clock, NatMapperSettings settings = {});
  ~NatMapper() { stop(); }
  NatMapper(const NatMapper&) = delete;
  NatMapper& operator=(const NatMapper&) = delete;

  // Once, with a non-zero port: the first attempt runs before this returns, the schedule
  // then runs on a task of its own.
  void start(int internalPort);
  // Ends the schedule and removes an active mapping from the router (errors ignored).
  void stop();
  // The active mapping's external address and port.
  std::optional<MappedEndpoint> current();

 private:
  void attempt(const Context& ctx);
  void set(const NatMapping& next, const std::optional<NatMapping>& previous);
  void failed(const std::optional<NatMapping>& previous, const Error& upnpError);
  void runSchedule(const Context& ctx);

  std::unique_ptr<PortMapper> mapper_;
  Clock& clock_;
  NatMapperSettings settings_;
  Context lifetime_;

  std::mutex mu_;  // guards everything below
  int internalPort_ = 0;
  std::optional<NatMapping> cur_;
  bool started_ = false;
  bool stopped_ = false;
  std::optional<TimePoint> lastFail_;
  Task schedule_;
};

}  // namespace cv::nat
