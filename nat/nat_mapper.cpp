/*
 * Keeps one router mapping alive from start to stop. The first attempt runs on the caller's
 * thread, later ones on the schedule task, and each ends in set or failed, which update cur_ and
 * with it the length of the next wait. The lock is held only around the shared state, not during
 * router calls, so current does not wait for the network.
 */
#include "nat/nat_mapper.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace cv::nat {

NatMapper::NatMapper(std::unique_ptr<PortMapper> mapper, Clock& clock, NatMapperSettings settings)
    : mapper_(std::move(mapper)), clock_(clock), settings_(settings) {}

void NatMapper::start(int internalPort) {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_ || internalPort == 0) return;
    started_ = true;
    internalPort_ = internalPort;
  }
  // Runs with the lock released, since attempt takes the same non-recursive mutex.
  attempt(lifetime_);
  std::lock_guard lock(mu_);
  if (stopped_) return;  // a stop during the first attempt: no schedule
  // Assigned under the lock, so a concurrent stop either sets stopped_ first and no task starts,
  // or finds the task in place to end.
  schedule_ = Task::start(lifetime_, [this](const Context& ctx) { runSchedule(ctx); }, "natmap");
}

void NatMapper::runSchedule(const Context& ctx) {
  for (;;) {
    Duration wait;
    {
      std::lock_guard lock(mu_);
      // Chosen afresh after each attempt: by default 1500 s with a mapping, 300 s without.
      wait = cur_ ? settings_.renewEvery : settings_.retryEvery;
    }
    if (!sleepFor(ctx, wait, clock_)) return;
    attempt(ctx);
  }
}

void NatMapper::attempt(const Context& ctx) {
  std::optional<NatMapping> previous;
  int port = 0;
  {
    std::lock_guard lock(mu_);
    previous = cur_;
    port = internalPort_;
  }
  if (previous) {
    // Renewal stays with the method that made the mapping; only its failure leads to the full
    // search below, NAT-PMP first.
    auto renewed = mapper_->mapWith(ctx, previous->method, previous, port);
    if (renewed) return set(*renewed, previous);
    CV_LOG("[natmap] renew via {} failed: {} — rediscovering", previous->method, renewed.error().message());
  }
  auto natpmp = mapper_->mapWith(ctx, kMethodNatPmp, std::nullopt, port);
  if (natpmp) return set(*natpmp, previous);
  if (!natpmp.error().is(errNoDefaultGateway())) CV_LOG("[natmap] NAT-PMP: {}", natpmp.error().message());
  auto upnp = mapper_->mapWith(ctx, kMethodUpnp, std::nullopt, port);
  if (upnp) return set(*upnp, previous);
  failed(previous, upnp.error());
}

void NatMapper::set(const NatMapping& next, const std::optional<NatMapping>& previous) {
  int port = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // stop already took the mapping; this one lapses with its lease
    cur_ = next;
    port = internalPort_;
  }
  bool changed = !previous || previous->externalIp != next.externalIp ||
                 previous->externalPort != next.externalPort || previous->method != next.method;
  if (!changed) return;
  CV_LOG("[natmap] {} mapping active: {}:{} → :{} (lease {})", next.method, next.externalIp, next.externalPort, port,
         goDuration(std::chrono::seconds(kMappingLeaseSec)));
}

void NatMapper::failed(const std::optional<NatMapping>& previous, const Error& upnpError) {
  auto now = clock_.now();
  bool quiet = false;
  {
    std::lock_guard lock(mu_);
    quiet = !lastFail_ || now - *lastFail_ > settings_.failLogQuiet;
    // Updated on each failure, logged or not, so the quiet time runs from the last failure and not
    // from the last log line.
    lastFail_ = now;
    if (previous) cur_.reset();
  }
  if (quiet)
    CV_LOG("[natmap] no NAT-PMP/UPnP mapping available on this network ({}) — direct inbound needs the other side "
           "to be reachable; relay remains the fallback",
           upnpError.message());
  if (previous) CV_LOG("[natmap] mapping {}:{} lost", previous->externalIp, previous->externalPort);
}

void NatMapper::stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopped_) return;
    // Set before the mapping is taken below, so an attempt still in flight cannot store a new one
    // afterwards.
    stopped_ = true;
  }
  lifetime_.cancel();
  schedule_.stop();
  std::optional<NatMapping> active;
  int port = 0;
  {
    std::lock_guard lock(mu_);
    started_ = false;
    active.swap(cur_);
    port = internalPort_;
  }
  if (!active) return;
  // A fresh context, because lifetime_ is already cancelled and would cut the removal short.
  Context removal = Context().withTimeout(settings_.removalTimeout, clock_);
  mapper_->remove(removal, *active, port);
  CV_LOG("[natmap] removed {} mapping {}:{}", active->method, active->externalIp, active->externalPort);
}

std::optional<MappedEndpoint> NatMapper::current() {
  std::lock_guard lock(mu_);
  if (!cur_) return std::nullopt;
  return MappedEndpoint{cur_->externalIp, cur_->externalPort};
}

}  // namespace cv::nat
