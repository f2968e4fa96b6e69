#pragma once
// One router port mapping and the two ways of making it: NAT-PMP with the default gateway,
// or UPnP IGD with the gateway SSDP finds. A mapping counts only when the router's
// external address is public.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "nat/igd_description.hpp"
#include "nat/natpmp.hpp"

namespace cv::nat {

inline constexpr int kMappingLeaseSec = 3600;
inline constexpr const char* kMethodNatPmp = "natpmp";
inline constexpr const char* kMethodUpnp = "upnp";

struct NatMapping {
  std::string externalIp{};
  int externalPort = 0;
  std::string method{};       // kMethodNatPmp or kMethodUpnp
  std::string upnpControl{};  // UPnP only
  std::string upnpService{};  // UPnP only
  std::string gateway{};      // NAT-PMP only
  TimePoint mappedAt{};
};

// Matched with Error::is: NAT-PMP found no default gateway to ask ("no default gateway").
const Error& errNoDefaultGateway();

// What the mapper's schedule drives; the router behind it is a fake in tests.
class PortMapper {
 public:
  virtual ~PortMapper() = default;
  // A mapping of UDP `port` to the same external port by `method`, renewing `previous`
  // (its gateway or UPnP service is used instead of discovering one) when given.
  virtual Result<NatMapping> mapWith(const Context& ctx, std::string_view method,
                                     const std::optional<NatMapping>& previous, int port) = 0;
  // Removes the mapping from the router; failures are not reported.
  virtual void remove(const Context& ctx, const NatMapping& mapping, int internalPort) = 0;
};

// The protocol steps RouterPortMapper is built from (bound to the real network in
// production, scripted in tests).
struct RouterSteps {
  std::function<Result<NatPmpMapped>(const Context&, const std::string& gateway, int internalPort, int suggestedPort,
                                     uint32_t lifetimeSec)>
      natpmpMap;
  std::function<Result<IgdService>(const Context&)> upnpDiscover;
  std::function<Result<std::string>(const Context&, const IgdService&, int externalPort, int internalPort,
                                    const std::string& client, int leaseSec)>
      upnpAddMapping;
  std::function<void(const Context&, const IgdService&, int externalPort)> upnpDeleteMapping;
  std::function<std::string()> defaultGateway;  // "" when there is none
  std::function<std::string()> lanIp;           // "" when unknown
};

class RouterPortMapper final : public PortMapper {
 public:
  RouterPortMapper(RouterSteps steps, Clock& clock) : steps_(std::move(steps)), clock_(clock) {}
  // Errors: errNoDefaultGateway, "no LAN IP for UPnP internal client", "router's external
  // address %s is not public (CGNAT/double NAT) — mapping unusable" (a UPnP mapping is
  // deleted again first), "router assigned no external port" (NAT-PMP), "unknown method
  // %q", and the steps' own.
  Result<NatMapping> mapWith(const Context& ctx, std::string_view method, const std::optional<NatMapping>& previous,
                             int port) override;
  void remove(const Context& ctx, const NatMapping& mapping, int internalPort) override;

 private:
  Result<NatMapping> mapNatPmp(const Context& ctx, const std::optional<NatMapping>& previous, int port);
  Result<NatMapping> mapUpnp(const Context& ctx, const std::optional<NatMapping>& previous, int port);

  RouterSteps steps_;
  Clock& clock_;
};

}  // namespace cv::nat
