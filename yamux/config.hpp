#pragma once
// Settings of one yamux session. The defaults are those the reverse tunnel runs with;
// tests shorten the periods and hand in a manual clock.
#include <cstddef>
#include <cstdint>

#include "base/clock.hpp"
#include "yamux/frame.hpp"

namespace cv::yamux {

inline constexpr size_t kDefaultAcceptBacklog = 256;
inline constexpr Duration kDefaultKeepAliveInterval = std::chrono::seconds(30);
inline constexpr Duration kDefaultConnectionWriteTimeout = std::chrono::seconds(30);
inline constexpr uint32_t kDefaultMaxStreamWindow = kInitialStreamWindow;
inline constexpr Duration kDefaultStreamOpenTimeout = std::chrono::seconds(75);
inline constexpr Duration kDefaultStreamCloseTimeout = std::chrono::minutes(5);
// Streams open at once, both directions together; a peer's SYN beyond it is reset. With
// the window this bounds what a peer can make the session buffer.
inline constexpr size_t kDefaultMaxStreams = 1024;
// Frames of our own (window updates, ping answers, resets) waiting to be written; a peer
// that makes us queue more without reading ends the session.
inline constexpr size_t kDefaultMaxPendingControlFrames = 4096;

struct Config {
  // Streams the peer opened that wait for accept(); beyond it they are reset. Also the
  // number of our own opens that may wait for the peer's ACK.
  size_t acceptBacklog = kDefaultAcceptBacklog;
  bool enableKeepAlive = true;
  Duration keepAliveInterval = kDefaultKeepAliveInterval;
  // Longest one write to the connection may block, and longest a keep-alive ping waits for
  // its answer; passing it ends the session.
  Duration connectionWriteTimeout = kDefaultConnectionWriteTimeout;
  // Receive window each stream grows to (at least the initial 256 KiB).
  uint32_t maxStreamWindow = kDefaultMaxStreamWindow;
  // An opened stream the peer does not ACK in this time ends the session.
  Duration streamOpenTimeout = kDefaultStreamOpenTimeout;
  // After our FIN, the peer has this long to finish its side before the stream is reset.
  Duration streamCloseTimeout = kDefaultStreamCloseTimeout;
  size_t maxStreams = kDefaultMaxStreams;
  size_t maxPendingControlFrames = kDefaultMaxPendingControlFrames;
  Clock* clock = nullptr;  // null: the system clock
};

}  // namespace cv::yamux
