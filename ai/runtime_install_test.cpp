/*
 * Runs the installer and the release request against a fake HTTP server, with a temporary folder
 * in place of the managed one. The install tests serve archives built in memory, then look at the
 * returned path or error text and at what the folder holds afterwards. They cover a first install
 * of each archive type, failures at different stages, and updates over a folder that already holds
 * user files. The last test checks the query, the token and the error texts of the release
 * request.
 */
#include "ai/runtime_install.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "ai/archive_test_util.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "net/crypto.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace cv::ai {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Reply;

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}


// One progress call without its message, so the tests pin down states and percents but not the
// wording.
struct Progress {
  std::string state;
  int percent;
  bool operator==(const Progress&) const = default;
};

// The parameter is the archive type as installOllama() takes it.
class InstallKinds : public ::testing::TestWithParam<std::string> {};

// Each archive type gives an executable binary; a digest in upper case is accepted; progress
// rises by whole percents; no temporary file or staging folder stays behind.
TEST_P(InstallKinds, PlacesAnExecutableBinary) {
  const std::string kind = GetParam();
  testing::TempDir tmp;
  // For "none" the payload is the binary itself. Its 600 KiB exceed the 64 KiB piece size set
  // below, so the download takes at least ten pieces and progress has steps to show.
  std::string payload = kind == "none" ? std::string(600 * 1024, 'x')
                                       : makeArchive(kind, {{"bin/ollama", "#!/bin/sh\n"}, {"lib/libx.so", "so"}});
  testing::FakeHttpServer server;
  server.on("GET", "/rt", Reply(200).header("Content-Length", std::to_string(payload.size())).body(payload));
  std::vector<Progress> seen;
  auto bin = installOllama(
      Context(), [&](const std::string& s, int p, const std::string&) { seen.push_back({s, p}); }, "0.5.7",
      server.url() + "/rt", upper(net::sha256Hex(payload)), kind, kind == "none" ? "" : "bin/ollama",
      {.dir = tmp.path(), .pieceSize = 64 * 1024});
  ASSERT_TRUE(bin) << bin.error().message();
  // A plain binary gets the program's fixed name in the folder, since its bin path is empty; an
  // archive keeps the path it was packed under.
  EXPECT_EQ(*bin, kind == "none" ? tmp.file("ollama") : tmp.file("bin/ollama"));
  EXPECT_EQ(fs::status(*bin).permissions() & fs::perms::all, fs::perms(0755));
  std::vector<std::string> want = {"bin", "lib"};
  if (kind == "none") want = {"ollama"};
  // The whole top level is compared, so a leftover download file or staging folder would show up
  // as an extra name.
  EXPECT_EQ(listing(tmp.path()), want);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), (Progress{"downloading", 0}));
  EXPECT_EQ(seen.back(), (Progress{"installing", 100}));
  // Strictly rising, so a repeated percent fails too, including a second 0 after the opening one.
  // The last entry is left out because "installing" repeats the 100 that ended the download.
  for (size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_GT(seen[i].percent, seen[i - 1].percent);
  EXPECT_EQ(seen[seen.size() - 2], (Progress{"downloading", 100}));
}

INSTANTIATE_TEST_SUITE_P(All, InstallKinds, ::testing::Values("none", "tgz", "zip", "zst"));

// Each case fails at a different stage, and the exact error text shows which one stopped it. The
// cases share one folder that must be empty after each of them, so a leftover is caught in the
// case that made it.
TEST(InstallOllama, FailuresLeaveNoFileBehind) {
  testing::TempDir tmp;
  testing::FakeHttpServer server;
  std::string good = makeArchive("tgz", {{"ollama", "#!/bin/sh\n"}});
  // The binary comes first, then an entry that climbs out: the unpack fails half way.
  std::string evil = makeArchive("tgz", {{"ollama", "#!/bin/sh\n"}, {"../x", "pwn"}});
  server.on("GET", "/good", Reply(200).body(good));
  server.on("GET", "/evil", Reply(200).body(evil));
  server.on("GET", "/gone", Reply(404));
  // Promises 100000 bytes, sends three and goes silent with the connection open, so it is the idle
  // limit that has to end the download.
  server.on("GET", "/stall", Reply(200).header("Content-Length", "100000").chunk("abc").stall());
  InstallOptions opts{.dir = tmp.path(), .idleTimeout = 300ms};
  // Differs from the archive's digest in its first digit, whatever that digest is (the
  // archive holds a time stamp, so it changes from run to run).
  std::string wrongSha = net::sha256Hex(good);
  // Swapping the digit for "1" when it is "0", and for "0" otherwise, gives a different digest
  // that is still valid hex.
  wrongSha[0] = wrongSha[0] == '0' ? '1' : '0';

  // The "rar" case carries a digest that could not match, yet expects the archive type error: the
  // type is checked before the download. The "missing" case passes the digest and unpacks, and
  // fails only when the binary is looked for. An empty digest is refused before anything is
  // requested.
  struct Case {
    const char* path;
    std::string sha, archive, binPath, error;
  } cases[] = {
      {"/good", wrongSha, "tgz", "ollama",
       "sha256 mismatch for " + server.url() + "/good: got " + net::sha256Hex(good) + " want " + wrongSha},
      {"/evil", net::sha256Hex(evil), "tgz", "ollama", "untar: tar slip: ../x"},
      {"/good", net::sha256Hex(good), "tgz", "../../etc/ollama", "bin path \"../../etc/ollama\" is outside the runtime folder"},
      {"/good", net::sha256Hex(good), "tgz", "missing", "ollama binary not found after unpack at " + tmp.file("missing")},
      {"/gone", "ab", "none", "", "download " + server.url() + "/gone HTTP 404"},
      {"/good", "ab", "rar", "", "unknown archive type \"rar\""},
      {"/good", "", "tgz", "ollama", "runtime release missing url/sha256"},
  };
  for (const auto& c : cases) {
    // The null callback also covers installs without progress reporting.
    auto bin = installOllama(Context(), nullptr, "1", server.url() + c.path, c.sha, c.archive, c.binPath, opts);
    ASSERT_FALSE(bin) << c.path;
    EXPECT_EQ(bin.error().message(), c.error);
    EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{}) << c.error;
  }

  // A download that stalls gives up after the idle limit instead of hanging.
  auto stalled = installOllama(Context(), nullptr, "1", server.url() + "/stall", "ab", "none", "", opts);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(listing(tmp.path()), std::vector<std::string>{});
}

// An update replaces what the new archive holds and nothing else: the user's models, kept
// in "models" beside the runtime, survive an archive that has a "models" folder too.
TEST(InstallOllama, UpdateKeepsWhatTheArchiveDoesNotHold) {
  testing::TempDir tmp;
  testing::FakeHttpServer server;
  // The library has a different name in each version but the same folder, so the later listing
  // shows whether "lib/ollama" was merged or replaced.
  const std::string v1 = makeArchive("tgz", {{"ollama", "v1"}, {"lib/ollama/libv1.so", "1"}});
  const std::string v2 = makeArchive("tgz", {{"ollama", "v2"}, {"lib/ollama/libv2.so", "2"}, {"models/README", "r"}});
  const std::string fileOverFolder = makeArchive("tgz", {{"ollama", "v3"}, {"models", "not a folder"}});
  server.on("GET", "/v1", Reply(200).body(v1));
  server.on("GET", "/v2", Reply(200).body(v2));
  server.on("GET", "/v3", Reply(200).body(fileOverFolder));
  // The route doubles as the version text, and the digest is taken from the payload, so an install
  // can fail only after the digest check.
  auto install = [&](const std::string& path, const std::string& payload) {
    return installOllama(Context(), nullptr, path, server.url() + path, net::sha256Hex(payload), "tgz", "ollama",
                         {.dir = tmp.path()});
  };

  ASSERT_TRUE(install("/v1", v1));
  // Created between the installs, so the second one meets a "models" folder that the first did not
  // bring.
  ASSERT_TRUE(ensureDir(tmp.file("models/blobs"), 0755));
  ASSERT_TRUE(writeFile(tmp.file("models/blobs/sha256-1"), "weights"));
  auto updated = install("/v2", v2);
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(readFile(tmp.file("ollama")).value_or(""), "v2");
  EXPECT_EQ(readFile(tmp.file("models/blobs/sha256-1")).value_or(""), "weights");
  EXPECT_EQ(readFile(tmp.file("models/README")).value_or(""), "r");
  // The old library stays because the new archive does not name it; an update does not clear out
  // files of earlier versions.
  EXPECT_EQ(listing(tmp.file("lib/ollama")), (std::vector<std::string>{"libv1.so", "libv2.so"}));

  // A file where the user's folder stands is refused rather than taking the folder's place.
  auto refused = install("/v3", fileOverFolder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            tmp.file("models") + " is a folder and the runtime has a file there; not replaced");
  EXPECT_EQ(readFile(tmp.file("models/blobs/sha256-1")).value_or(""), "weights");
  // The third archive holds its own "ollama", but the clash over "models" is met during the merge,
  // before the binary's turn, so the second version's binary is still there.
  EXPECT_EQ(readFile(tmp.file("ollama")).value_or(""), "v2");
}

// The platform is passed explicitly where the query or the error text depends on it, so the test
// gives the same result on Windows and Linux.
TEST(FetchRuntimeRelease, AsksForThisPlatformWithTheDeviceToken) {
  testing::FakeHttpServer control;
  control.on("GET", "/api/ai-runtime",
             Reply(200).body(R"({"version":"0.5.7","url":"https://x/o.tgz","sha256":"ab","archive":"tgz","bin_path":"ollama"})"));
  auto rel = fetchRuntimeRelease(Context(), control.url(), "devtok", {"linux", "amd64"});
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->url, "https://x/o.tgz");
  auto req = control.requests("GET", "/api/ai-runtime");
  ASSERT_EQ(req.size(), 1u);
  // The match is exact, so the order of the two parameters is pinned as well.
  EXPECT_EQ(req[0].rawQuery, "os=linux&arch=amd64");
  EXPECT_EQ(req[0].headers.get("Authorization"), "Bearer devtok");

  // Setting the same route again changes its reply, which lets one server play the published,
  // missing and failing release in turn.
  control.on("GET", "/api/ai-runtime", Reply(404));
  EXPECT_EQ(fetchRuntimeRelease(Context(), control.url(), "t", {"windows", "amd64"}).error().message(),
            "no ollama runtime published for windows/amd64");
  control.on("GET", "/api/ai-runtime", Reply(500));
  EXPECT_EQ(fetchRuntimeRelease(Context(), control.url(), "t").error().message(), "ai-runtime HTTP 500");
}

}  // namespace
}  // namespace cv::ai
