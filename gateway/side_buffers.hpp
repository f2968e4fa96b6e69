#pragma once
// The two bounded copies a relayed reply feeds besides the client: the whole reply for the
// response cache (given up past its cap) and the end of the reply for metering.
#include <string>
#include <string_view>

namespace cv::gateway {

inline constexpr size_t kCacheCopyLimit = 1 << 20;  // a longer reply is not cached
inline constexpr size_t kUsageTailBytes = 64 << 10;

// Collects bytes until a write would pass the cap; then it drops what it has and stops.
class CapBuffer {
 public:
  explicit CapBuffer(size_t cap = kCacheCopyLimit) : cap_(cap) {}
  void write(std::string_view data) {
    if (over_) return;
    if (buf_.size() + data.size() > cap_) {
      over_ = true;
      std::string().swap(buf_);
      return;
    }
    buf_.append(data);
  }
  bool over() const { return over_; }
  const std::string& bytes() const { return buf_; }
  std::string take() { return std::move(buf_); }

 private:
  size_t cap_;
  bool over_ = false;
  std::string buf_;
};

// Keeps the last `max` bytes written. The front is dropped only once the buffer holds twice
// that, so a long stream costs one move per `max` bytes, not one per write.
class TailBuffer {
 public:
  explicit TailBuffer(size_t max = kUsageTailBytes) : max_(max) {}
  void write(std::string_view data) {
    if (data.size() >= max_) {
      buf_.assign(data.substr(data.size() - max_));
      return;
    }
    buf_.append(data);
    if (buf_.size() >= 2 * max_) buf_.erase(0, buf_.size() - max_);
  }
  std::string_view tail() const {
    std::string_view all(buf_);
    return all.size() > max_ ? all.substr(all.size() - max_) : all;
  }

 private:
  size_t max_;
  std::string buf_;
};

}  // namespace cv::gateway
