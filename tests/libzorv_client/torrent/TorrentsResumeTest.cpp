// A crash while the resume file is rewritten: a child process rewrites it without pause and is
// killed (SIGKILL, as a crash) at random moments; the file left behind always holds the whole
// bitfield, so a restart keeps every piece it had.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "TestEngine.h"
#include "torrent/Torrent.h"

namespace torrent_test {
namespace {

namespace fs = std::filesystem;

TEST(TorrentsResume, AKillDuringTheRewriteLeavesTheWholeBitfield) {
  const fs::path dir = fs::path(testing::TempDir()) / ("zorv-resume-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // 1,000 pieces, every other one held: a 125-byte bitfield
  const auto made = MakeTorrent("r", {1000 * 16384}, 16384, 3);
  Torrent t(made.metainfo);
  t.SetDataPath((dir / "r").string());
  std::vector<uint8_t> held(125, 0xaa);
  t.SetBitfield(held.data(), held.size());
  t.SaveResume();
  const fs::path resume = t.GetResumePath();
  ASSERT_EQ(fs::file_size(resume), 125u);

  std::mt19937 rng(7);
  int torn = 0;
  for (int round = 0; round < 40; round++) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) t.SaveResume();
    }
    usleep(useconds_t(std::uniform_int_distribution<int>(300, 3000)(rng)));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::error_code ec;
    if (fs::file_size(resume, ec) != 125u || ec) torn++;
  }
  EXPECT_EQ(torn, 0) << "of 40 kills";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torrent_test
