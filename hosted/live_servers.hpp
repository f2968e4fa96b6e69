#pragma once
// Which hosted servers run in this process right now, on which port and with which
// certificate. A caller inside the device that hands a server the device token (the
// reverse tunnel) looks the server up here instead of trusting whatever answers on its
// fixed port: it reaches the actual port, pins the actual certificate, and sends nothing
// while the server is not running.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace cv::hosted {

inline constexpr std::string_view kLiveAiGateway = "ai-gateway";
inline constexpr std::string_view kLiveMcpGateway = "mcp-gateway";
inline constexpr std::string_view kLiveA2AGateway = "a2a-gateway";

struct LiveServer {
  int port = 0;
  std::string fingerprint;  // SHA-256 of the server's certificate, lower-case hex
};

class LiveServers {
 public:
  // Keeps the server listed while it lives; destroying it (or a newer publish of the same
  // name going away first) never removes a newer listing.
  class Listing {
   public:
    Listing() = default;
    Listing(Listing&& other) noexcept;
    Listing& operator=(Listing&&) noexcept;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing();

   private:
    friend class LiveServers;
    Listing(LiveServers* owner, std::string name, unsigned long long serial);
    void release();
    LiveServers* owner_ = nullptr;
    std::string name_;
    unsigned long long serial_ = 0;
  };

  [[nodiscard]] Listing publish(std::string_view name, LiveServer server);
  // publish() on `live` when there is one; an empty listing otherwise.
  [[nodiscard]] static Listing publishIn(LiveServers* live, std::string_view name, LiveServer server) {
    return live != nullptr ? live->publish(name, std::move(server)) : Listing{};
  }
  std::optional<LiveServer> find(std::string_view name) const;

 private:
  struct Entry {
    LiveServer server;
    unsigned long long serial;
  };
  void remove(const std::string& name, unsigned long long serial);

  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  unsigned long long nextSerial_ = 1;
};

}  // namespace cv::hosted
