/*
 * Runs the Unix socket channel against real sockets in temporary folders. Most tests pair
 * listenLocal() with dialLocal() in one process, often on one thread, which works because a
 * connect completes in the listener's backlog before accept() is called. The rest cover what
 * happens around a connection: ending blocked calls, leftover socket files, folders that are
 * refused, and dials that cannot succeed.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unix_socket.hpp"
#include "platform/local_channel.hpp"

namespace cv::platform {

using testing::TempDir;
namespace {

// One read of at most 256 bytes. End of stream gives an empty string and a failure gives
// `<error>`, so tests can tell the two apart.
std::string readSome(LocalConnection& c) {
  char buf[256];
  auto n = c.read(buf, sizeof buf);
  return n ? std::string(buf, *n) : "<error>";
}

TEST(UnixSocketChannel, CarriesBytesBothWaysAndKnowsThePeer) {
  TempDir dir;
  std::string path = dir / "run/corvane/svc.sock";  // folders made on the way
  auto listener = listenLocal(path);
  ASSERT_TRUE(listener) << listener.error().message();

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);  // every local user's tray can connect
  ASSERT_EQ(::stat((dir / "run/corvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  auto client = dialLocal(Context(), path);
  ASSERT_TRUE(client) << client.error().message();
  auto server = (*listener)->accept();
  ASSERT_TRUE(server);
  // Both ends live in this process, so the peer's credentials must be our own.
  EXPECT_EQ((*server)->peer().uid, static_cast<int>(::getuid()));
  EXPECT_EQ((*server)->peer().pid, static_cast<int>(::getpid()));

  ASSERT_TRUE((*client)->writeAll("ping\n"));
  EXPECT_EQ(readSome(**server), "ping\n");
  ASSERT_TRUE((*server)->writeAll("pong\n"));
  EXPECT_EQ(readSome(**client), "pong\n");

  // Destroying the client closes its descriptor, which the server sees as end of stream.
  client->reset();
  EXPECT_EQ(readSome(**server), "");  // end of stream
}

TEST(UnixSocketChannel, CloseEndsABlockedAcceptAndRemovesTheSocket) {
  TempDir dir;
  std::string path = dir / "svc.sock";
  auto listener = listenLocal(path);
  ASSERT_TRUE(listener);
  std::thread closer([&] {
    // The pause gives accept() time to block. Should close() run first, accept() still fails
    // because it checks the closed flag, so the result does not depend on timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*listener)->close();
  });
  auto c = (*listener)->accept();
  closer.join();
  EXPECT_FALSE(c);
  // close() only wakes accept(); the destructor is what removes the socket file.
  listener->reset();
  EXPECT_FALSE(fileExists(path));
}

TEST(UnixSocketChannel, InterruptEndsABlockedRead) {
  TempDir dir;
  auto listener = listenLocal(dir / "svc.sock");
  ASSERT_TRUE(listener);
  auto client = dialLocal(Context(), dir / "svc.sock");
  auto server = (*listener)->accept();
  ASSERT_TRUE(server);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*server)->interrupt();
  });
  // The shutdown makes the blocked read return zero bytes, hence an empty string and not
  // `<error>`.
  EXPECT_EQ(readSome(**server), "");
  stopper.join();
}

TEST(UnixSocketChannel, StaleSocketIsReplacedLiveOneIsNot) {
  TempDir dir;
  std::string path = dir / "svc.sock";
  auto first = listenLocal(path);
  ASSERT_TRUE(first);
  // The first listener never accepts, yet the probing connect succeeds through its backlog, and
  // that is enough to count as live.
  auto second = listenLocal(path);
  ASSERT_FALSE(second);  // another server is serving it
  EXPECT_EQ(second.error().message(), "address already in use: another server is listening");

  // A crash leaves the file behind without a listener.
  std::string stale = dir / "stale.sock";
  {
    auto l = listenLocal(stale);
    ASSERT_TRUE(l);
    // The listener's destructor removes its own socket file, so a second hard link keeps the file
    // alive. Renaming it back afterwards gives what a crash would leave: a socket file that
    // refuses connections.
    ASSERT_EQ(::link(stale.c_str(), (dir / "keep").c_str()), 0);
  }
  ASSERT_EQ(::rename((dir / "keep").c_str(), stale.c_str()), 0);
  auto again = listenLocal(stale);
  EXPECT_TRUE(again) << again.error().message();

  // A path that is not a socket is refused before anything is removed.
  ASSERT_TRUE(writeFile(dir / "plain", "data"));
  EXPECT_FALSE(listenLocal(dir / "plain"));
  EXPECT_EQ(readFile(dir / "plain").value_or(""), "data");  // never deleted
}

TEST(UnixSocketChannel, RefusesAFolderOthersCanChange) {
  TempDir dir;
  ASSERT_TRUE(ensureDir(dir / "open"));
  ::chmod((dir / "open").c_str(), 0777);
  // Mode 0777 has no sticky bit, so any user could replace the socket file. With the sticky bit
  // set, the folder check would accept it.
  auto l = listenLocal(dir / "open/svc.sock");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "socket folder " + dir / "open" + " is writable by other users");

  // The folder is examined with lstat, which sees the link itself and not the real folder behind
  // it.
  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(listenLocal(dir / "link/svc.sock"));  // a symbolic link could be re-pointed
}

TEST(UnixSocketChannel, DialWithoutServerFails) {
  TempDir dir;
  auto c = dialLocal(Context(), dir / "nobody.sock");
  ASSERT_FALSE(c);
  // A missing socket file is an immediate error; only a full backlog makes a dial try again.
  EXPECT_TRUE(c.error().is(errNotExist()));
}

// A service that stopped accepting: once its backlog is full, a dial waits, and ending the
// caller's context ends the wait.
TEST(UnixSocketChannel, DialToAFullBacklogEndsWithTheContext) {
  TempDir dir;
  std::string path = dir / "stuck.sock";
  int listener = testing::bindUnixSocket(path, SOCK_STREAM);
  ASSERT_GE(listener, 0);
  // The smallest backlog, so that a few connections fill it.
  ASSERT_EQ(::listen(listener, 0), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {  // fill the backlog without blocking
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // On a non-blocking socket a full backlog makes connect fail at once, which ends the loop.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  // Without a full backlog the dial below would simply connect and prove nothing.
  ASSERT_LT(queued.size(), 64u) << "the backlog never filled";

  auto started = std::chrono::steady_clock::now();
  // The dial retries every 20 ms until the 200 ms run out. The 5 second limit below is wide, so a
  // slow machine passes but a dial that hangs on does not.
  auto c = dialLocal(Context().withTimeout(std::chrono::milliseconds(200)), path);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(errDeadlineExceeded())) << c.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  for (int fd : queued) ::close(fd);
  ::close(listener);
}

TEST(UnixSocketChannel, AddressFromEnvironmentOrDefault) {
  // An empty map stands for an environment without the variable, so the result does not depend on
  // the machine running the test.
  EXPECT_EQ(controlChannelAddress(Paths::fromMap({})), "/run/corvane/corvane-svc.sock");
  EXPECT_EQ(controlChannelAddress(Paths::fromMap({{"CORVANE_CONTROL_SOCKET", "/tmp/x.sock"}})), "/tmp/x.sock");
}

}  // namespace
}  // namespace cv::platform
