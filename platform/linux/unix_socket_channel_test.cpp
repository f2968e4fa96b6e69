#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/files.hpp"
#include "platform/fake/temp_dir.hpp"
#include "platform/local_channel.hpp"

namespace cv::platform {
namespace {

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
  EXPECT_EQ((*server)->peer().uid, static_cast<int>(::getuid()));
  EXPECT_EQ((*server)->peer().pid, static_cast<int>(::getpid()));

  ASSERT_TRUE((*client)->writeAll("ping\n"));
  EXPECT_EQ(readSome(**server), "ping\n");
  ASSERT_TRUE((*server)->writeAll("pong\n"));
  EXPECT_EQ(readSome(**client), "pong\n");

  client->reset();
  EXPECT_EQ(readSome(**server), "");  // end of stream
}

TEST(UnixSocketChannel, CloseEndsABlockedAcceptAndRemovesTheSocket) {
  TempDir dir;
  std::string path = dir / "svc.sock";
  auto listener = listenLocal(path);
  ASSERT_TRUE(listener);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*listener)->close();
  });
  auto c = (*listener)->accept();
  closer.join();
  EXPECT_FALSE(c);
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
  EXPECT_EQ(readSome(**server), "");
  stopper.join();
}

TEST(UnixSocketChannel, StaleSocketIsReplacedLiveOneIsNot) {
  TempDir dir;
  std::string path = dir / "svc.sock";
  auto first = listenLocal(path);
  ASSERT_TRUE(first);
  auto second = listenLocal(path);
  ASSERT_FALSE(second);  // another server is serving it
  EXPECT_EQ(second.error().message(), "address already in use: another server is listening");

  // A crash leaves the file behind without a listener.
  std::string stale = dir / "stale.sock";
  {
    auto l = listenLocal(stale);
    ASSERT_TRUE(l);
    ASSERT_EQ(::link(stale.c_str(), (dir / "keep").c_str()), 0);
  }
  ASSERT_EQ(::rename((dir / "keep").c_str(), stale.c_str()), 0);
  auto again = listenLocal(stale);
  EXPECT_TRUE(again) << again.error().message();

  ASSERT_TRUE(writeFile(dir / "plain", "data"));
  EXPECT_FALSE(listenLocal(dir / "plain"));
  EXPECT_EQ(readFile(dir / "plain").value_or(""), "data");  // never deleted
}

TEST(UnixSocketChannel, RefusesAFolderOthersCanChange) {
  TempDir dir;
  ASSERT_TRUE(ensureDir(dir / "open"));
  ::chmod((dir / "open").c_str(), 0777);
  auto l = listenLocal(dir / "open/svc.sock");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "socket folder " + dir / "open" + " is writable by other users");

  ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(listenLocal(dir / "link/svc.sock"));  // a symbolic link could be re-pointed
}

TEST(UnixSocketChannel, DialWithoutServerFails) {
  TempDir dir;
  auto c = dialLocal(Context(), dir / "nobody.sock");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(errNotExist()));
}

TEST(UnixSocketChannel, AddressFromEnvironmentOrDefault) {
  EXPECT_EQ(controlChannelAddress(Paths::fromMap({})), "/run/corvane/corvane-svc.sock");
  EXPECT_EQ(controlChannelAddress(Paths::fromMap({{"CORVANE_CONTROL_SOCKET", "/tmp/x.sock"}})), "/tmp/x.sock");
}

}  // namespace
}  // namespace cv::platform
