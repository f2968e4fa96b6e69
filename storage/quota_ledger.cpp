#include "storage/quota_ledger.hpp"

#include <algorithm>

#include "storage/quota.hpp"

namespace cv::storage {

const Error& errNoRoom() {
  static const Error e = Error::sentinel("no room for the blob");
  return e;
}

std::string noRoomReason(const Error& e) {
  for (const Error* p = &e; p; p = p->cause()) {
    if (p->cause() && !p->cause()->cause() && p->cause()->is(errNoRoom())) return p->message();
  }
  return e.message();
}

Result<size_t> ReservingReader::read(char* buf, size_t cap) {
  auto n = in_.read(buf, cap);
  if (!n || *n == 0) return n;
  total_ += int64_t(*n);
  if (auto st = room_.cover(total_); !st) return fail(st.error());
  return n;
}

Reservation::Reservation(Reservation&& o) noexcept : ledger_(o.ledger_), held_(o.held_), credit_(o.credit_) {
  o.ledger_ = nullptr;
  o.held_ = 0;
}

Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    release();
    ledger_ = o.ledger_;
    held_ = o.held_;
    credit_ = o.credit_;
    o.ledger_ = nullptr;
    o.held_ = 0;
  }
  return *this;
}

Status Reservation::cover(int64_t total) {
  // Asking the ledger reads the index and the disk: a body arriving a few KiB per read
  // asks once per step.
  return grow(total, kReservationStep);
}

Status Reservation::grow(int64_t total, int64_t step) {
  if (!ledger_) return fail("reservation: already released");
  int64_t need = std::max<int64_t>(0, total - credit_);
  if (need <= held_) return ok();
  // Close to a limit only what is needed is held.
  int64_t ahead = std::max(need, held_ + step);
  if (ahead > need && ledger_->take(ahead - held_)) {
    held_ = ahead;
    return ok();
  }
  if (auto st = ledger_->take(need - held_); !st) return st;
  held_ = need;
  return ok();
}

void Reservation::release() {
  if (ledger_ && held_ > 0) ledger_->giveBack(held_);
  held_ = 0;
}

std::optional<int64_t> QuotaLedger::freeBytes() const {
  auto free = sysinfo_.freeDiskBytes(root_);
  if (!free) return std::nullopt;
  return *free;
}

int64_t QuotaLedger::quota() const { return effectiveQuota(maxBytes_, freeBytes()); }

int64_t QuotaLedger::reserved() {
  std::lock_guard lock(mu_);
  return reserved_;
}

Result<Reservation> QuotaLedger::reserve(int64_t bytes, int64_t credit) {
  Reservation r(this, credit);
  if (auto st = r.grow(std::max<int64_t>(0, bytes), 0); !st) return fail(st.error());
  return r;
}

Status QuotaLedger::take(int64_t more) {
  std::lock_guard lock(mu_);
  int64_t used = index_.totalBytes().value_or(0);
  auto free = freeBytes();
  // Reserved bytes already written show in the free space too: counting them twice refuses
  // a little early while uploads run, never too late.
  std::optional<int64_t> freeAfterReserved;
  if (free) freeAfterReserved = *free - reserved_;
  std::string why = refuseUpload(more, used + reserved_, effectiveQuota(maxBytes_, free), freeAfterReserved);
  if (!why.empty()) return fail(Error::withCause(why, errNoRoom()));
  reserved_ += more;
  return ok();
}

void QuotaLedger::giveBack(int64_t bytes) {
  std::lock_guard lock(mu_);
  reserved_ -= bytes;
}

}  // namespace cv::storage
