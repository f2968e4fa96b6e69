#pragma once
// Two connected in-memory byte streams (what one end writes the other reads), and an HTTP
// server reached through them, so client tests can run without any socket.
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/dial.hpp"
#include "net/server.hpp"

namespace cv::testing {

struct StreamPair {
  std::unique_ptr<net::ByteStream> a;
  std::unique_ptr<net::ByteStream> b;
};

// Closing either end ends both directions: the closing end's reads and writes fail, the
// other end reads what was already written and then a clean end. close() may be called
// from any thread and more than once.
StreamPair memoryPipe();

// Serves `handler` on the far end of a fresh memory pipe for every dial.
class PipeServer {
 public:
  explicit PipeServer(net::Handler handler);
  ~PipeServer();  // ends every pipe and joins the serving threads
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // A dialer for ClientOptions that connects to this server whatever the host and port.
  net::StreamDialer dialer();
  int dials() const;

 private:
  net::Handler handler_;
  Context ctx_;
  mutable std::mutex mu_;  // guards serverEnds_ and threads_
  std::vector<std::shared_ptr<net::ByteStream>> serverEnds_;
  std::vector<std::thread> threads_;
};

}  // namespace cv::testing
