#pragma once
// Room under the quota and above the free-space floor for blobs on their way in. Every
// upload and pull holds a reservation for the bytes it declared or has written so far, so
// writers running at once cannot pass either limit together. A reservation ends when its
// blob is recorded (the index total counts it from then on) or given up.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "net/http.hpp"
#include "platform/sysinfo.hpp"
#include "storage/index.hpp"

namespace cv::storage {

// Matched with Error::is: the quota or the free-space floor refused.
const Error& errNoRoom();
// The refusal a client is told ("quota exceeded", "disk full") from an error that is errNoRoom.
std::string noRoomReason(const Error& e);

class QuotaLedger;

// A reservation that must grow grows by at least this much while there is room for it, so
// that room is asked for once per step of a body, not once per network read.
inline constexpr int64_t kReservationStep = int64_t(1) << 20;

class Reservation {
 public:
  Reservation() = default;
  Reservation(Reservation&& o) noexcept;
  Reservation& operator=(Reservation&& o) noexcept;
  ~Reservation() { release(); }

  // Grows the reservation to cover a blob of `total` bytes (errNoRoom when refused),
  // a step ahead when there is room for that.
  Status cover(int64_t total);
  // Gives the reserved bytes back.
  void release();
  int64_t held() const { return held_; }

 private:
  friend class QuotaLedger;
  Reservation(QuotaLedger* ledger, int64_t credit) : ledger_(ledger), credit_(credit) {}
  // Covers `total`, and `step` beyond what is held when there is room for that.
  Status grow(int64_t total, int64_t step);
  QuotaLedger* ledger_ = nullptr;
  int64_t held_ = 0;
  int64_t credit_ = 0;  // the size of the same blob already stored: not charged again
};

class QuotaLedger {
 public:
  QuotaLedger(Index& index, platform::SysInfo& sysinfo, std::string root, int64_t maxBytes)
      : index_(index), sysinfo_(sysinfo), root_(std::move(root)), maxBytes_(maxBytes) {}

  // Reserves room for a blob of `bytes` bytes. `credit` is the size of the same content
  // when it is stored already: storing it again takes no room.
  Result<Reservation> reserve(int64_t bytes, int64_t credit = 0);
  std::optional<int64_t> freeBytes() const;
  int64_t quota() const;
  int64_t reserved();

 private:
  friend class Reservation;
  // Takes `more` bytes, or refuses when recorded + reserved + more breaks a rule.
  Status take(int64_t more);
  void giveBack(int64_t bytes);

  Index& index_;
  platform::SysInfo& sysinfo_;
  std::string root_;
  int64_t maxBytes_;
  std::mutex mu_;  // guards reserved_ and the check-then-reserve step
  int64_t reserved_ = 0;
};

// Passes a blob's bytes on while its reservation grows with them, so room is held from the
// moment they arrive, before they reach the disk. Fails (errNoRoom) when refused.
class ReservingReader final : public net::Reader {
 public:
  ReservingReader(net::Reader& in, Reservation& room) : in_(in), room_(room) {}
  Result<size_t> read(char* buf, size_t cap) override;

 private:
  net::Reader& in_;
  Reservation& room_;
  int64_t total_ = 0;
};

}  // namespace cv::storage
