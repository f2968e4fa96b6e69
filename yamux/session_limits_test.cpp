// A peer that breaks the protocol or floods the session: the session ends cleanly (a
// GoAway with the protocol-error code where the peer broke the rules) or refuses the
// excess, and never buffers without bound.
#include <gtest/gtest.h>

#include "testing/case_name.hpp"
#include "testing/memory_pipe.hpp"
#include "yamux/raw_peer_test_util.hpp"
#include "yamux/session.hpp"

namespace cv::yamux {
namespace {

using testing::Frame;
using testing::hasFlag;
using testing::isGoAway;
using testing::RawPeer;
using cv::testing::PrintTo;

// `accepted` is declared last and so destroyed first: the streams go before the peer and the
// session. Keep-alive is off, so the session sends no pings of its own among the frames a test
// looks for.
struct Served {
  std::unique_ptr<Session> session;
  std::unique_ptr<RawPeer> peer;
  explicit Served(Config cfg = {}) {
    cfg.enableKeepAlive = false;
    auto pipe = cv::testing::memoryPipe();
    session = Session::server(std::move(pipe.a), cfg);
    peer = std::make_unique<RawPeer>(std::move(pipe.b));
  }
  // Opens stream `id` from the peer's side and waits until the session took it.
  void openFromPeer(uint32_t id) {
    ASSERT_TRUE(peer->send(Header{.type = FrameType::WindowUpdate, .flags = kFlagSyn, .streamId = id}));
    Context ctx;
    // Returns only after the receive thread has handled the SYN, so bytes sent afterwards meet an
    // open stream.
    auto s = session->accept(ctx);
    ASSERT_TRUE(s);
    accepted.push_back(std::move(*s));
  }
  std::vector<std::unique_ptr<Stream>> accepted;
};

// One case: the raw bytes a peer sends and a part of the error text they must cause. Raw bytes
// allow headers that the encoder would not produce, such as an unknown type.
struct Violation {
  const char* name;
  bool openFirst;  // stream 1 is open before the offending bytes
  std::string bytes;
  const char* why;
};

// Does not set the length from the payload, so a case can announce more bytes than it sends.
std::string frame(Header h, std::string payload = {}) {
  std::string out;
  appendHeader(out, h);
  return out + payload;
}

class YamuxViolation : public ::testing::TestWithParam<Violation> {};

TEST_P(YamuxViolation, EndsTheSessionWithAProtocolErrorGoAway) {
  const auto& v = GetParam();
  Served t;
  if (v.openFirst) t.openFromPeer(1);
  ASSERT_TRUE(t.peer->sendRaw(v.bytes));
  // The GoAway must arrive before the connection ends: shutdown() queues it and leaves the closing
  // to the send thread.
  ASSERT_TRUE(t.peer->next(isGoAway(GoAwayCode::ProtocolError)));
  EXPECT_TRUE(t.peer->waitEnded());
  ASSERT_TRUE(t.session->done().waitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(t.session->closeError().is(errProtocol()));
  EXPECT_NE(t.session->closeError().message().find(v.why), std::string::npos) << t.session->closeError().message();
  // The streams must fail with the session, not wait for data that can no longer come.
  for (auto& s : t.accepted) {
    char buf[4];
    EXPECT_FALSE(s->read(buf, sizeof buf));
  }
}

// The two hand-written headers pass their length, 12, because they contain zero bytes at which a
// plain C string would stop. HugeDataForNoStream sends a header alone: the announced 0x7FFFFFFF
// bytes are refused before a payload is read. DuplicateStream repeats the SYN for stream 1, which
// openFromPeer(1) has already put in the table.
INSTANTIATE_TEST_SUITE_P(
    Peer, YamuxViolation,
    ::testing::Values(
        Violation{"DataBeyondTheWindow", true,
                  frame({.type = FrameType::Data, .streamId = 1, .length = kInitialStreamWindow + 1},
                        std::string(kInitialStreamWindow + 1, 'x')),
                  "receive window exceeded"},
        Violation{"WindowUpdateOverflow", true,
                  frame({.type = FrameType::WindowUpdate, .streamId = 1, .length = 0xFFFFFFFFu}),
                  "window update overflows"},
        Violation{"UnknownType", false, std::string("\x00\x07\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12),
                  "invalid message type 7"},
        Violation{"OtherVersion", false, std::string("\x02\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12),
                  "invalid protocol version 2"},
        Violation{"DuplicateStream", true,
                  frame({.type = FrameType::WindowUpdate, .flags = kFlagSyn, .streamId = 1}), "duplicate stream 1"},
        Violation{"ClientOpensEvenId", false,
                  frame({.type = FrameType::WindowUpdate, .flags = kFlagSyn, .streamId = 2}), "wrong id"},
        Violation{"HugeDataForNoStream", false,
                  frame({.type = FrameType::Data, .streamId = 9, .length = 0x7FFFFFFF}), "larger than any window"}),
    [](const auto& info) { return std::string(info.param.name); });

// The loop sends 200 SYNs with the ids 1, 3, 5 and so on up to 399. Nobody accepts, so 1 to 15
// fill the backlog of eight and 17 meets a full queue. The backlog bites before maxStreams, which
// would allow 16.
TEST(YamuxLimits, SynFloodBeyondTheBacklogIsResetAndBounded) {
  Config cfg;
  cfg.acceptBacklog = 8;
  cfg.maxStreams = 16;
  Served t(cfg);
  std::string flood;
  for (uint32_t id = 1; id < 2 * 200; id += 2)
    flood += frame({.type = FrameType::WindowUpdate, .flags = kFlagSyn, .streamId = id});
  ASSERT_TRUE(t.peer->sendRaw(flood));
  // The ninth is the first one refused; the last one too.
  ASSERT_TRUE(t.peer->next(hasFlag(17, kFlagRst)));
  ASSERT_TRUE(t.peer->next(hasFlag(397, kFlagRst)));
  // Refused streams never enter the table; they cost one queued RST each.
  EXPECT_EQ(t.session->numStreams(), 8u);
  EXPECT_FALSE(t.session->isClosed());
  // Accepting frees room; the session still serves.
  Context ctx;
  // Takes stream 1 out of the accept queue but not out of the table, so the queue has a place
  // again while the table still counts it.
  auto first = t.session->accept(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->id(), 1u);
  ASSERT_TRUE(t.peer->send(Header{.type = FrameType::WindowUpdate, .flags = kFlagSyn, .streamId = 401}));
  // One thread handles the peer's frames in order, so the answer to this ping proves that the SYN
  // for 401 was handled.
  ASSERT_TRUE(t.peer->send(Header{.type = FrameType::Ping, .flags = kFlagSyn, .length = 77}));
  ASSERT_TRUE(t.peer->next([](const Frame& f) { return f.header.type == FrameType::Ping && f.header.length == 77; }));
  EXPECT_EQ(t.session->numStreams(), 9u);  // seven waiting, one accepted, the newcomer
}

// The five payload bytes must be read even though the stream is gone. Left in place, they would be
// taken for the start of the next header, and the ping that follows would never be understood.
TEST(YamuxLimits, DataForAStreamThatIsGoneIsDropped) {
  Served t;
  t.openFromPeer(1);
  t.accepted[0]->reset();
  ASSERT_TRUE(t.peer->next(hasFlag(1, kFlagRst)));
  // In flight when the reset crossed: read and dropped, the session lives on.
  ASSERT_TRUE(t.peer->send(Header{.type = FrameType::Data, .streamId = 1, .length = 5}, "late!"));
  ASSERT_TRUE(t.peer->send(Header{.type = FrameType::Ping, .flags = kFlagSyn, .length = 5}));
  ASSERT_TRUE(t.peer->next([](const Frame& f) { return f.header.type == FrameType::Ping && f.header.has(kFlagAck); }));
  EXPECT_FALSE(t.session->isClosed());
}

// The error carries no protocol-error cause, so the session ends without sending a GoAway back.
// The message keeps the peer's reason visible to whoever asks for closeError().
TEST(YamuxLimits, PeerGoAwayWithAnErrorEndsTheSession) {
  Served t;
  ASSERT_TRUE(t.peer->send(Header{.type = FrameType::GoAway, .length = static_cast<uint32_t>(GoAwayCode::InternalError)}));
  ASSERT_TRUE(t.session->done().waitFor(std::chrono::seconds(10)));
  EXPECT_EQ(t.session->closeError().message(), "yamux: received internal error go away");
}

}  // namespace
}  // namespace cv::yamux
