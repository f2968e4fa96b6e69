#pragma once
// Calls in flight, by key. When an answer a cache holds expires under load, every request
// that misses it would ask the same question at once; with the board the first one asks
// and the others wait for it to land, then look in the cache again. A caller that waited
// and finds nothing there (the first call failed) makes its own call, so a failure is
// never handed on and callers never queue behind one another's time limits.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/context.hpp"

namespace cv {

class FlightBoard {
 public:
  // Held by the caller that makes the call; landing (destruction) wakes those waiting.
  class Flight {
   public:
    Flight() = default;
    Flight(Flight&& o) noexcept : board_(o.board_), key_(std::move(o.key_)) { o.board_ = nullptr; }
    Flight& operator=(Flight&&) = delete;
    Flight(const Flight&) = delete;
    ~Flight();
    // True for the caller whose call is in the air; false for one that waited.
    bool flying() const { return board_ != nullptr; }

   private:
    friend class FlightBoard;
    Flight(FlightBoard* board, std::string key) : board_(board), key_(std::move(key)) {}
    FlightBoard* board_ = nullptr;
    std::string key_;
  };

  // A flight for `key` when none is in the air. Otherwise waits until the one in the air
  // lands or `ctx` ends, and returns a flight that is not flying.
  Flight takeOffOrWait(const Context& ctx, const std::string& key);

 private:
  void land(const std::string& key);

  std::mutex mu_;
  std::condition_variable landed_;
  // The key's flight in the air and a number bumped at each landing, so a waiter knows its
  // flight landed even when another took off for the same key right after.
  std::unordered_map<std::string, uint64_t> inAir_;
  uint64_t nextFlight_ = 1;
};

}  // namespace cv
