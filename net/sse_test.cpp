/*
 * Checks the event-stream code at three levels: formatted text and hand-written streams parsed
 * from memory, size limits and source failures, and a live server read by the project's client and
 * by curl. The in-memory parsing tests repeat each stream with several piece sizes, since the
 * result must not depend on where reads split it. The live tests share a handler that holds back
 * its last event until the test has seen the first, which shows that events arrive one at a time
 * and not when the reply ends.
 */
#include "net/sse.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/client.hpp"
#include "net/server.hpp"
#include "platform/linux/process_linux.hpp"
#include "testing/case_name.hpp"
#include "testing/piece_reader.hpp"
#include "testing/serving_thread.hpp"
#include "testing/temp_dir.hpp"

namespace cv::net {
namespace {

using cv::testing::PieceReader;
using cv::testing::PrintTo;  // prints each table case by its name
using cv::testing::ServingThread;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The parts of an event that the tables compare. The retry delay is checked through the reader
// instead.
struct Seen {
  std::string event, id, data;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{event=" << s.event << " id=" << s.id << " data=" << s.data << "}";
}

// Every event of the stream, read in pieces of `piece` bytes.
Result<std::vector<Seen>> readEvents(SseReader& reader) {
  // Reads until the stream ends; an error discards the events gathered so far and is returned
  // instead.
  std::vector<Seen> out;
  for (;;) {
    auto ev = reader.next();
    if (!ev) return fail(ev.error());
    if (!*ev) return out;
    out.push_back({(*ev)->event, (*ev)->id, (*ev)->data});
  }
}

// Size 1 splits each CRLF and the byte order mark at every possible place, 2, 3 and 7 shift the
// splits around, and the last is larger than any stream used with it.
constexpr size_t kPieceSizes[] = {1, 2, 3, 7, 1 << 20};

// ---------------------------------------------------------------------------------------

TEST(SseFormat, WriterTextReadsBackAsTheSameEvents) {
  // The cases cover omitted fields, all three line ends inside data, empty data, a leading space,
  // and data made of nothing but line ends.
  std::vector<SseEvent> sent = {
      {.event = "", .id = "", .data = "plain", .retry = {}},
      {.event = "delta", .id = "7", .data = "line one\nline two\r\nline three\rline four", .retry = 2500ms},
      {.event = "", .id = "", .data = "", .retry = {}},                 // an empty event is still one
      {.event = "", .id = "", .data = " leading space:kept", .retry = {}},  // one space is the separator's
      {.event = "done", .id = "8", .data = "\n\n", .retry = {}},
  };
  std::string stream;
  for (const auto& ev : sent) stream += formatSseEvent(ev).value();
  // Pins the exact text as well as the round trip: empty fields are left out, 2500ms is written as
  // 2500, and the retry line comes before the data.
  EXPECT_TRUE(stream.starts_with("data: plain\n\nevent: delta\nid: 7\nretry: 2500\ndata: line one\ndata: line two\n"))
      << stream;

  // The data differs from what was sent in one way: CRLF and CR come back as "\n". The data "\n\n"
  // is sent as three empty data lines, which the reader joins into "\n\n\n" before dropping the
  // last line end.
  std::vector<Seen> want = {{"", "", "plain"},
                            {"delta", "7", "line one\nline two\nline three\nline four"},
                            {"", "7", ""},  // the id outlives its event
                            {"", "7", " leading space:kept"},
                            {"done", "8", "\n\n"}};
  for (size_t piece : kPieceSizes) {
    PieceReader source(stream, piece);
    SseReader reader(source);
    auto got = readEvents(reader);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want) << "piece " << piece;
    // Only the second event carries a delay, and the reader still reports it after three more
    // events.
    EXPECT_EQ(reader.retry(), std::optional<Duration>(2500ms));
    EXPECT_EQ(reader.lastEventId(), "8");
  }
}

TEST(SseFormat, TypeOrIdThatWouldBreakTheFramingIsRefused) {
  // The NUL case passes an explicit length of 2, since a plain literal would end at the NUL and
  // give the valid id "1".
  for (const SseEvent& bad : {SseEvent{.event = "a\nb"}, SseEvent{.event = "a\rb"}, SseEvent{.id = "1\n2"},
                              SseEvent{.id = std::string("1\0", 2)}}) {
    auto text = formatSseEvent(bad);
    // The message is evaluated only when the check fails, which is when there is a text to print.
    EXPECT_FALSE(text.has_value()) << *text;
  }
}

// ---------------------------------------------------------------------------------------

struct RawCase {
  const char* name;
  std::string stream;
  std::vector<Seen> events;
  std::string lastId;
  std::optional<Duration> retry;
};

class SseRawStream : public ::testing::TestWithParam<RawCase> {};

TEST_P(SseRawStream, ParsesAsABrowserWould) {
  const auto& tc = GetParam();
  for (size_t piece : kPieceSizes) {
    PieceReader source(tc.stream, piece);
    SseReader reader(source);
    auto got = readEvents(reader);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, tc.events) << "piece " << piece;
    // Read after the stream has ended, so an id from a block that was cut off must not show up
    // here.
    EXPECT_EQ(reader.lastEventId(), tc.lastId) << "piece " << piece;
    EXPECT_EQ(reader.retry(), tc.retry) << "piece " << piece;
  }
}

// Some rows depend on state carried between lines. In MixedLineEnds, the CR after the first CRLF
// is a blank line of its own and ends event "1". In FieldWithoutColon, two bare data lines build
// "\n\n", and dropping the last line end leaves "\n". In RetryDigitsOnly, 1500 comes from a block
// without data and survives the three bad values after it. In IdPersistsAndCanBeCleared, a bare id
// line sets the id back to empty.
INSTANTIATE_TEST_SUITE_P(
    Table, SseRawStream,
    ::testing::Values(
        RawCase{"LfLines", "event: a\ndata: 1\ndata: 2\n\n", {{"a", "", "1\n2"}}, "", {}},
        RawCase{"CrLfLines", "event: a\r\ndata: 1\r\ndata: 2\r\n\r\n", {{"a", "", "1\n2"}}, "", {}},
        RawCase{"CrLines", "data: 1\rdata: 2\r\rdata: 3\r\r", {{"", "", "1\n2"}, {"", "", "3"}}, "", {}},
        RawCase{"MixedLineEnds", "data: 1\r\n\rdata: 2\n\r\n", {{"", "", "1"}, {"", "", "2"}}, "", {}},
        RawCase{"ByteOrderMarkAtStart", "\xEF\xBB\xBF" "data: a\n\n", {{"", "", "a"}}, "", {}},
        // Elsewhere the mark is part of a field name nobody knows.
        RawCase{"ByteOrderMarkLater", "data: a\n\n\xEF\xBB\xBF" "data: b\n\n", {{"", "", "a"}}, "", {}},
        RawCase{"Comments", ": hello\n:\ndata: a\n: inside\n\n", {{"", "", "a"}}, "", {}},
        RawCase{"FieldWithoutColon", "data\ndata\n\n", {{"", "", "\n"}}, "", {}},
        RawCase{"OnlyOneSpaceDropped", "data:a\ndata:  b\n\n", {{"", "", "a\n b"}}, "", {}},
        RawCase{"BlockWithoutDataDispatchesNothing", "event: lost\n\ndata: x\n\n", {{"", "", "x"}}, "", {}},
        RawCase{"UnknownFieldsIgnored", "Data: no\nfoo: bar\ndata: yes\n\n", {{"", "", "yes"}}, "", {}},
        RawCase{"IdPersistsAndCanBeCleared", "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
                {{"", "1", "a"}, {"", "1", "b"}, {"", "", "c"}}, "", {}},
        RawCase{"IdWithNulIgnored", "id: 5\ndata: a\n\nid: 6\0x\ndata: b\n\n"s,
                {{"", "5", "a"}, {"", "5", "b"}}, "5", {}},
        RawCase{"RetryDigitsOnly", "retry: 1500\n\nretry: 15x\ndata: a\n\nretry: -1\nretry:\n\n",
                {{"", "", "a"}}, "", 1500ms},
        RawCase{"IdOnlyBlockSetsLastId", "data: a\n\nid: 9\n\n", {{"", "", "a"}}, "9", {}},
        RawCase{"EventCutOffAtTheEndIsDropped", "data: a\n\nid: 2\ndata: b\n", {{"", "", "a"}}, "", {}},
        RawCase{"EmptyStream", "", {}, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------

// An endless source: `unit` over and over, after an optional prefix.
class EndlessReader final : public Reader {
 public:
  // The unit must not be empty: read() indexes into it and takes the position modulo its size.
  explicit EndlessReader(std::string unit) : unit_(std::move(unit)) {}
  Result<size_t> read(char* buf, size_t cap) override {
    size_t n = 0;
    // Fills the whole buffer and never reports an end, so only the reader's limit can stop the
    // parse. The position carries over between calls, which keeps the units unbroken across reads.
    while (n < cap) {
      buf[n++] = unit_[pos_];
      pos_ = (pos_ + 1) % unit_.size();
    }
    ++reads_;
    return n;
  }
  size_t reads() const { return reads_; }

 private:
  std::string unit_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

TEST(SseLimit, EndlessEventFailsAtTheLimitInsteadOfGrowing) {
  constexpr size_t kLimit = 64 * 1024;
  // The two units grow different parts of the pending event. "a" never ends a line, so line_
  // grows; "data: x\n" ends lines but never the block, so data_ grows by two bytes for every eight
  // read.
  for (const char* unit : {"a", "data: x\n"}) {
    EndlessReader source(unit);
    SseReader reader(source, kLimit);
    auto ev = reader.next();
    ASSERT_FALSE(ev.has_value()) << unit;
    EXPECT_NE(ev.error().message().find("larger than 65536 bytes"), std::string::npos) << ev.error().message();
    // It stopped within a few pieces of the limit, not after reading much more.
    EXPECT_LE(source.reads(), kLimit / 1024) << unit;
  }
}

TEST(SseLimit, CommentsAndFinishedEventsDoNotCountAgainstTheNext) {
  constexpr size_t kLimit = 1024;
  std::string stream;
  // The stream is many times longer than the 1024-byte limit, though each block is tiny. It passes
  // because applying a line empties line_ and finishing an event empties the type and data.
  for (int i = 0; i < 2000; ++i) stream += ": keep-alive padding\ndata: " + std::to_string(i) + "\n\n";
  // A piece may be larger than the limit as well, since bytes waiting in the buffer are not
  // counted as pending.
  PieceReader source(stream + "data: last\n\n", 4096);
  SseReader reader(source, kLimit);
  auto got = readEvents(reader);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2001u);
  EXPECT_EQ(got->back().data, "last");
}

TEST(SseReader, SourceFailureIsAnError) {
  // The first event is complete after 9 bytes, so it must be returned before the failure shows.
  // The second has its data line but no blank line, and the failure must come out as an error, not
  // as a quiet end of stream.
  PieceReader source("data: a\n\ndata: b\n", 3, 12);
  SseReader reader(source);
  auto first = reader.next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->data, "a");
  auto second = reader.next();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "connection reset");
}

// ---------------------------------------------------------------------------------------
// A live server: each event must reach the client while the handler is still waiting.

// A handler that sends one event, waits for the test to see it, then sends the last.
struct TwoStepStream {
  Context firstSeen;  // the test cancels it once the first event arrived

  Handler handler() {
    // The handler captures this, so the stream object has to outlive the server; both tests
    // declare it first, which destroys it last.
    return [this](Request& req, ResponseWriter& w) {
      SseWriter sse(w);
      // The comment goes out first, so it is what commits the header. A failed write ends the
      // handler, as there is no one left to send to.
      if (!sse.comment("stream open")) return;
      if (!sse.send({.event = "token", .id = "1", .data = "Hel\nlo", .retry = 3s})) return;
      Context wait = req.ctx.withTimeout(20s);
      // Links the test's signal to this request's wait, so cancelling firstSeen ends the wait
      // early instead of after 20 seconds.
      auto hook = firstSeen.onCancel([wait] { wait.cancel(); });
      (void)wait.waitFor(20s);
      // Tells the two ways out of the wait apart: after a timeout firstSeen is not done, and the
      // missing last event makes the test fail.
      if (!firstSeen.done()) return;  // the client never saw the first event: no second
      (void)sse.send({.event = "done", .id = "2", .data = "bye"});
    };
  }
};

TEST(SseLive, ClientReadsEachEventAsItIsFlushed) {
  TwoStepStream stream;
  auto server = Server::listen("127.0.0.1", 0, {}, stream.handler());
  ASSERT_TRUE(server.has_value());
  ServingThread serving(std::move(*server));

  Client client;
  // Longer than the handler's 20 second wait, so if the first event gets stuck, the handler gives
  // up before the client does.
  Context ctx = Context().withTimeout(30s);
  auto res = client.send(ctx, {.url = "http://127.0.0.1:" + std::to_string(serving.port()) + "/events"});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ((*res)->headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ((*res)->headers.get("Cache-Control"), "no-cache");
  SseReader reader((*res)->body());
  // This returns while the handler is still waiting. If the event were held until the reply ended,
  // the handler would time out and the check for the second event would fail.
  auto first = reader.next();
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "end" : first.error().message());
  EXPECT_EQ((*first)->data, "Hel\nlo");
  EXPECT_EQ(reader.retry(), std::optional<Duration>(3s));
  // Releases the handler; without it the last event is never sent.
  stream.firstSeen.cancel();
  auto second = reader.next();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->event, "done");
  EXPECT_EQ((*second)->id, "2");
  // The handler has returned, so the body ends, and a clean end gives an empty optional rather
  // than an error.
  auto end = reader.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

std::string fileText(const std::string& path) {
  // Opened anew on each call to see what has been written since. A file that does not exist yet
  // reads as empty text, which lets the polling loop start before there is output.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SseLive, CurlSeesEachEventAsItIsFlushed) {
  TwoStepStream stream;
  auto server = Server::listen("127.0.0.1", 0, {}, stream.handler());
  ASSERT_TRUE(server.has_value());
  ServingThread serving(std::move(*server));
  cv::testing::TempDir dir;
  std::string out = dir.path() + "/curl.out";

  platform::LinuxProcessRunner runner;
  // The -N option turns off curl's output buffering; with it on, the first event could sit inside
  // curl while the handler waits for it to be seen.
  auto curl = runner.start({.argv = {"curl", "-sS", "-N", "--max-time", "30",
                                     "http://127.0.0.1:" + std::to_string(serving.port()) + "/events"},
                            .outputFile = out});
  ASSERT_TRUE(curl.has_value()) << curl.error().message();
  const std::string firstEvent = "event: token\nid: 1\nretry: 3000\ndata: Hel\ndata: lo\n\n";
  // The handler holds the second event back until curl has printed the first.
  Context patience = Context().withTimeout(20s);
  while (fileText(out).find(firstEvent) == std::string::npos && !patience.done()) (void)patience.waitFor(20ms);
  // Taken before the handler is released, so an exact match proves that the first event arrived
  // alone. On a timeout it also shows what had arrived by then.
  std::string early = fileText(out);
  EXPECT_EQ(early, ":stream open\n\n" + firstEvent);
  stream.firstSeen.cancel();

  // Once curl has exited its output is complete, and the final comparison can cover the whole
  // stream byte by byte.
  auto done = (*curl)->wait(Context().withTimeout(30s));
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_TRUE(done->success()) << fileText(out);
  EXPECT_EQ(fileText(out), ":stream open\n\n" + firstEvent + "event: done\nid: 2\ndata: bye\n\n");
}

}  // namespace
}  // namespace cv::net
