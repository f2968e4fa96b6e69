/*
 * Gathers datagrams in one buffer and writes them as one batch per round. Each round blocks for a
 * first datagram, then takes only what is already waiting. The batch holds views into the buffer,
 * which the next round overwrites from the start, so the write must be done with them when it
 * returns.
 */
#include "net/datagram_pump.hpp"

#include <vector>

namespace cv::net {

Status pumpDatagramsToWebSocket(const Context& ctx, platform::UdpSocket& udp, WebSocket& ws,
                                const DatagramPumpOptions& opts) {
  // Room for a whole batch plus one datagram, so the last one never lands cut.
  std::vector<char> buf(opts.batchBytes + opts.datagramLimit);
  std::vector<std::string_view> batch;
  auto readError = [](const Error& e) { return e.is(platform::errUdpClosed()) ? e : e.wrap("udp read"); };
  for (;;) {
    batch.clear();
    size_t used = 0;
    auto take = [&](const platform::UdpReceived& got) {
      if (!opts.keep || opts.keep(got)) {
        batch.emplace_back(buf.data() + used, got.bytes);
        // A filtered datagram does not advance `used`, so the next one overwrites it.
        used += got.bytes;
      }
    };
    auto first = udp.receiveFrom(ctx, std::span(buf.data(), opts.datagramLimit));
    if (!first) return fail(readError(first.error()));
    take(*first);
    while (used < opts.batchBytes) {
      auto more = udp.receiveNow(std::span(buf.data() + used, opts.datagramLimit));
      if (!more) return fail(readError(more.error()));
      if (!*more) break;
      take(**more);
    }
    if (batch.empty()) continue;
    if (auto st = ws.writeMessages(batch, true); !st) return failWrap("ws write", st.error());
  }
}

}  // namespace cv::net
