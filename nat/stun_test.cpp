// STUN: the binding request's bytes, the reply parser against hostile replies (it must
// never read past what arrived), and one exchange over the in-memory network.
#include <gtest/gtest.h>

#include <thread>

#include "base/manual_clock.hpp"
#include "nat/stun_message.hpp"
#include "nat/stun_query.hpp"
#include "platform/fake/fake_udp.hpp"

namespace cv::nat {
namespace {

// Twelve different bytes, so an id that is shifted or reordered fails the comparisons.
const StunTransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The braces build a two-character string, so zero bytes are kept: be16(1) is "\x00\x01". This is
// separate from the production encoder, so a byte order mistake there is not mirrored here.
std::string be16(int v) { return {char((v >> 8) & 0xff), char(v & 0xff)}; }

// A reply header of `type` with `declaredLength` and the transaction id, then `body`.
std::string reply(int type, int declaredLength, const std::string& body, StunTransactionId id = kId) {
  // `declaredLength` is written as given and need not match `body`, which lets the cases below
  // claim more or less than they carry.
  std::string out = be16(type) + be16(declaredLength) + "\x21\x12\xA4\x42";
  for (auto b : id) out.push_back(char(b));
  return out + body;
}
// `declared` overrides the length field without changing the value; -1 means the true size. The
// length excludes the padding, so "abcde" declares 5 but takes 4 + 8 = 12 bytes.
std::string attr(int type, const std::string& value, int declared = -1) {
  std::string out = be16(type) + be16(declared < 0 ? int(value.size()) : declared) + value;
  while (out.size() % 4) out.push_back('\0');
  return out;
}
// XOR-MAPPED-ADDRESS for 203.0.113.7:51820: port ^ 0x2112, address ^ 0x2112A442.
const std::string kXorValue = std::string("\x00\x01", 2) + be16(51820 ^ 0x2112) + "\xEA\x12\xD5\x45";
const std::string kMappedValue = std::string("\x00\x01", 2) + be16(51820) + "\xCB\x00\x71\x07";

// The first part is built with an explicit length of 8, because a plain literal would end at its
// first zero byte.
TEST(StunMessage, BindingRequestBytes) {
  EXPECT_EQ(stunBindingRequest(kId), std::string("\x00\x01\x00\x00\x21\x12\xA4\x42", 8) +
                                         "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c");
}

TEST(StunMessage, ParsesAndRejectsTable) {
  auto good = attr(0x0020, kXorValue);
  auto software = attr(0x8022, "abcde");  // 5 bytes, padded to 8
  StunTransactionId other = kId;
  // A change in the last byte alone must be enough for a mismatch, so the comparison has to cover
  // all 12 bytes.
  other[11] = 99;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // "ip:port" or the error
  };
  // The length cases trace the two limits in the walk. A declared 4000 over 8 received bytes is
  // cut to 8, and the attribute then claims 8 bytes where 4 remain. A declared 65535 over a whole
  // attribute is cut to 12 and still parses. A declared 8 over 12 received bytes hides the last 4,
  // so the attribute no longer fits. The IPv6 and short-value attributes fit, but are passed over
  // until the walk runs out.
  std::vector<Case> cases{
      {"xor mapped", reply(0x0101, int(good.size()), good), "203.0.113.7:51820"},
      {"after a padded attribute", reply(0x0101, int(software.size() + good.size()), software + good),
       "203.0.113.7:51820"},
      {"mapped address only", reply(0x0101, 12, attr(0x0001, kMappedValue)), "no XOR-MAPPED-ADDRESS in response"},
      {"19 bytes", reply(0x0101, 0, "").substr(0, 19), "response too short: 19 bytes"},
      {"error response", reply(0x0111, 0, ""), "unexpected STUN response type: 0x0111"},
      {"wrong transaction", reply(0x0101, int(good.size()), good, other), "transaction ID mismatch"},
      {"declared length past the end", reply(0x0101, 4000, good.substr(0, 8)), "no XOR-MAPPED-ADDRESS in response"},
      {"declared length past the end, attribute whole", reply(0x0101, 65535, good), "203.0.113.7:51820"},
      {"attribute length past the end", reply(0x0101, 12, attr(0x0020, kXorValue, 200).substr(0, 12)),
       "no XOR-MAPPED-ADDRESS in response"},
      {"attribute cut short of its declared length", reply(0x0101, 8, good.substr(0, 8)),
       "no XOR-MAPPED-ADDRESS in response"},
      {"declared shorter than the attribute", reply(0x0101, 8, good), "no XOR-MAPPED-ADDRESS in response"},
      {"ipv6 family", reply(0x0101, 24, attr(0x0020, std::string("\x00\x02", 2) + std::string(18, '\x01'))),
       "no XOR-MAPPED-ADDRESS in response"},
      {"value under 8 bytes", reply(0x0101, 8, attr(0x0020, kXorValue.substr(0, 4))),
       "no XOR-MAPPED-ADDRESS in response"},
      {"header only", reply(0x0101, 0, ""), "no XOR-MAPPED-ADDRESS in response"},
  };
  for (const auto& c : cases) {
    auto got = parseStunBindingResponse(c.bytes, kId);
    // Success and failure share one string column, so a wrong error text fails just as a wrong
    // address does.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.name;
  }
}

// A STUN server on the fake network that answers each request with `answer(request)`.
struct FakeStunServer {
  // The members are initialised in declaration order, so the socket is bound before the thread
  // starts to read from it.
  FakeStunServer(platform::FakeUdpNetwork& net, const std::string& host, int port,
                 std::function<std::string(const std::string&)> answer)
      : socket(*net.bind(host, port)), thread([this, answer] {
          std::array<char, 512> buf{};
          for (;;) {
            auto got = socket->receiveFrom(Context(), buf);
            // A failed receive is the loop's only way out, and closing the socket brings it about.
            if (!got) return;
            (void)socket->sendTo(got->from, answer(std::string(buf.data(), got->bytes)));
          }
        }) {}
  // Closing first unblocks receiveFrom; the jthread then joins in its own destructor. Without the
  // close, that join could wait forever.
  ~FakeStunServer() { socket->close(); }
  std::unique_ptr<platform::UdpSocket> socket;
  // Must stay declared after `socket`: members are destroyed in reverse order, so the thread is
  // joined while the socket still exists.
  std::jthread thread;
};

// The success reply for a request, mapped to 203.0.113.7:51820.
std::string successFor(const std::string& request) {
  // Anything that is not a binding request gives an empty answer, which the client would refuse as
  // too short.
  auto id = parseStunBindingRequest(request);
  return id ? stunBindingSuccess(*id, "203.0.113.7", 51820) : "";
}

// Comparing the built reply with hand-assembled bytes catches an error that the builder and the
// parser might share. The two refusals are a request one byte short of a header and a message of
// the response type.
TEST(StunMessage, ServerSideRoundTrip) {
  auto id = parseStunBindingRequest(stunBindingRequest(kId));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, kId);
  EXPECT_EQ(stunBindingSuccess(kId, "203.0.113.7", 51820), reply(0x0101, 12, attr(0x0020, kXorValue)));
  EXPECT_FALSE(parseStunBindingRequest(stunBindingRequest(kId).substr(0, 19)));
  EXPECT_FALSE(parseStunBindingRequest(reply(0x0101, 0, "")));
}

TEST(StunQuery, ExchangesWithServerLookedUpByName) {
  platform::FakeUdpNetwork net;
  FakeStunServer server(net, "198.51.100.1", 19302, successFor);
  // Records the hosts asked for, to show that the lookup gets the name without its port and is
  // called once.
  std::vector<std::string> looked;
  StunQueryDeps deps{.network = net,
                     .lookup = [&](const Context&, const std::string& host) -> Result<std::string> {
                       looked.push_back(host);
                       return std::string("198.51.100.1");
                     },
                     .clock = systemClock()};
  auto got = stunQuery(Context(), deps, "0.0.0.0:0", "stun.test:19302");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "203.0.113.7:51820");
  EXPECT_EQ(looked, std::vector<std::string>{"stun.test"});
}

// The request is dropped and a well-formed reply is sent from the wrong host. The query must sit
// it out until its deadline.
TEST(StunQuery, IgnoresRepliesFromOtherHostsAndTimesOut) {
  ManualClock clock;
  platform::FakeUdpNetwork net(clock);
  // A LAN host answers for the server; only the server's answer may count, and it is silent.
  auto spoofer = *net.bind("192.168.1.66", 19302);
  net.setRule([](const std::string&, const std::string&, std::string_view) { return platform::FakeUdpNetwork::Fate::Drop; });
  StunQueryDeps deps{.network = net, .lookup = nullptr, .clock = clock};
  Result<std::string> got;
  std::jthread query([&] { got = stunQuery(Context(), deps, "0.0.0.0:0", "198.51.100.1:19302"); });
  // stunQuery sends before it waits, so once its timer is pending the request is already recorded.
  // Advancing the clock earlier could move the deadline along with it.
  ASSERT_TRUE(clock.waitForTimerDue(kStunTimeout));
  auto sent = net.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "198.51.100.1:19302");
  // The drop rule has to go, or the reply below would be lost in the network and the sender check
  // would not be tested.
  net.setRule(nullptr);
  // This reply has the right transaction id and would parse, so only its sender address can rule
  // it out.
  ASSERT_TRUE(spoofer->sendTo(sent[0].from, successFor(sent[0].bytes)));
  clock.advance(kStunTimeout);
  // `got` is written by the query thread, so it may be read only after the join.
  query.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read: i/o timeout");
}

TEST(StunQuery, DialErrors) {
  platform::FakeUdpNetwork net;
  StunQueryDeps deps{.network = net,
                     .lookup = [](const Context&, const std::string&) -> Result<std::string> { return fail("nxdomain"); },
                     .clock = systemClock()};
  auto got = stunQuery(Context(), deps, "0.0.0.0:0", "stun.invalid:19302");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "dial: nxdomain");
  auto bad = stunQuery(Context(), deps, "0.0.0.0:0", "stun.invalid");
  ASSERT_FALSE(bad);
  // Only the prefix is checked: it is stunQuery's own, while the text after it comes from the
  // address parser.
  EXPECT_TRUE(bad.error().message().starts_with("dial: ")) << bad.error().message();
}

}  // namespace
}  // namespace cv::nat
