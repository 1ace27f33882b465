// Router profiles: the counters and the IsBad rules with a fixed clock and drawn numbers, the
// INI file round trip and its older forms, the table's persist, idle, update and clean-up
// rules, and changes from several threads.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/FS.h"
#include "util/LogCapture.h"
#include "netdb/Profiling.h"
#include "util/Timestamp.h"

namespace {

using i2p::data::IdentHash;
using i2p::data::RouterProfile;

constexpr uint64_t kStart = 1750000000;  // seconds

class ProfilingTest : public testing::Test {
 protected:
  static uint64_t Clock() { return s_Now * 1000000; }

  void SetUp() override {
    char tmpl[] = "/tmp/zorv-profiles-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_Dir = tmpl;
    m_OldDataDir = i2p::fs::GetDataDirectoryCopy();
    i2p::fs::LocateDataDir(m_Dir);
    m_Offset = i2p::util::GetClockOffset();
    i2p::util::SetClockOffset(0);
    s_Now = kStart;
    i2p::util::SetWallClockSource(&Clock);
    i2p::data::DropProfiles();
    i2p::data::InitProfilesStorage();
    i2p::data::SetProfileRandomSource([this]() { return Draw(); });
    i2p::data::SetTunnelCreationSuccessRateSource([this]() { return m_Rate; });
  }

  void TearDown() override {
    i2p::data::SetProfileRandomSource(nullptr);
    i2p::data::SetTunnelCreationSuccessRateSource(nullptr);
    i2p::data::DropProfiles();
    i2p::util::SetWallClockSource(nullptr);
    i2p::util::SetClockOffset(m_Offset);
    i2p::fs::LocateDataDir(m_OldDataDir);
    std::filesystem::remove_all(m_Dir);
  }

  // Queued draws first, then a fixed value.
  uint32_t Draw() {
    m_Draws++;
    if (m_Queue.empty()) return m_Default;
    uint32_t r = m_Queue.front();
    m_Queue.pop_front();
    return r;
  }

  IdentHash NewHash() {
    IdentHash h;
    for (size_t i = 0; i < 32; i++) h.data()[i] = uint8_t(m_Gen());
    return h;
  }

  std::string Path(const IdentHash& h) const { return i2p::data::GetProfilePath(h); }

  void WriteFile(const IdentHash& h, const std::string& text) {
    std::ofstream f(Path(h));
    f << text;
  }

  static inline uint64_t s_Now = kStart;
  std::string m_Dir, m_OldDataDir;
  int64_t m_Offset = 0;
  std::deque<uint32_t> m_Queue;
  uint32_t m_Default = 0;
  int m_Draws = 0;
  double m_Rate = 1.0;
  std::mt19937 m_Gen{7};
};

TEST_F(ProfilingTest, StorageLayoutAndFileName) {
  auto h = NewHash();
  const std::string b64 = h.ToBase64();
  std::string expected = m_Dir + "/peerProfiles/p" + b64.substr(0, 1) + "/profile-" + b64 + ".txt";
  EXPECT_EQ(Path(h), expected);
  EXPECT_TRUE(std::filesystem::is_directory(m_Dir + "/peerProfiles/p~"));
  EXPECT_TRUE(std::filesystem::is_directory(m_Dir + "/peerProfiles/pA"));
  size_t dirs = 0;
  for (auto& e : std::filesystem::directory_iterator(m_Dir + "/peerProfiles")) dirs += e.is_directory();
  EXPECT_EQ(dirs, 64u);
}

TEST_F(ProfilingTest, CountersAndTimes) {
  RouterProfile p;
  EXPECT_EQ(p.GetLastUpdateTime(), kStart);
  EXPECT_FALSE(p.IsUpdated());
  s_Now += 10;
  p.TunnelBuildResponse(0);
  EXPECT_EQ(p.GetTunnelsAgreed(), 1u);
  EXPECT_EQ(p.GetLastDeclineTime(), 0u);
  EXPECT_EQ(p.GetLastUpdateTime(), kStart + 10);
  EXPECT_TRUE(p.IsUpdated());
  p.TunnelBuildResponse(30);
  EXPECT_EQ(p.GetTunnelsDeclined(), 1u);
  EXPECT_EQ(p.GetLastDeclineTime(), kStart + 10);
  p.TunnelBuildResponse(0);
  EXPECT_EQ(p.GetLastDeclineTime(), 0u);  // an agreement clears it
  p.TunnelNonReplied(0);
  EXPECT_EQ(p.GetTunnelsNonReplied(), 0.0f);
  p.TunnelNonReplied(4);
  EXPECT_FLOAT_EQ(p.GetTunnelsNonReplied(), 0.25f);
  p.Connected();
  EXPECT_TRUE(p.IsConnected());
  EXPECT_TRUE(p.IsUseful());

  RouterProfile q;
  const uint64_t created = s_Now;
  s_Now += 5;
  q.Duplicated();  // no time stamps, no updated flag
  EXPECT_TRUE(q.IsDuplicated());
  EXPECT_FALSE(q.IsUpdated());
  EXPECT_EQ(q.GetLastUpdateTime(), created);
  EXPECT_FALSE(q.IsUseful());
}

TEST_F(ProfilingTest, NonRepliedSumSetsTheDeclineTime) {
  RouterProfile p;
  for (int i = 0; i < 10; i++) p.TunnelNonReplied(3);
  EXPECT_NEAR(p.GetTunnelsNonReplied(), 3.33f, 0.01f);
  EXPECT_EQ(p.GetLastDeclineTime(), kStart);
  EXPECT_TRUE(p.IsUseful());
  // with enough answers the same sum does not
  RouterProfile q;
  for (int i = 0; i < 4; i++) q.TunnelBuildResponse(0);
  for (int i = 0; i < 10; i++) q.TunnelNonReplied(3);
  EXPECT_EQ(q.GetLastDeclineTime(), 0u);
}

TEST_F(ProfilingTest, UnreachableWindow) {
  RouterProfile p;
  p.Unreachable(true);
  EXPECT_EQ(p.GetLastUnreachableTime(), kStart);
  struct Case {
    int64_t delta;
    bool unreachable;
  } cases[] = {{0, true}, {480, true}, {-480, true}, {481, false}};
  for (auto c : cases) {
    RouterProfile q;
    q.Unreachable(true);
    s_Now = kStart + c.delta;
    EXPECT_EQ(q.IsUnreachable(), c.unreachable) << c.delta;
    EXPECT_EQ(q.GetLastUnreachableTime(), c.unreachable ? kStart : 0u) << c.delta;
    s_Now = kStart;
  }
  p.Unreachable(false);
  EXPECT_FALSE(p.IsUnreachable());
}

TEST_F(ProfilingTest, IsBadRules) {
  struct Case {
    const char* name;
    uint32_t agreed, declined;
    int nonRepliedOnes;  // TunnelNonReplied(1) calls
    double rate;
    std::vector<uint32_t> draws;
    bool bad;
    int drawsUsed;
  } cases[] = {
      // untried: the success-rate test, then k = 0 gives good
      {"untried, draw below rate", 0, 0, 0, 0.5, {49}, false, 1},
      {"untried, draw at rate", 0, 0, 0, 0.5, {50}, false, 1},
      {"untried, draw above rate", 0, 0, 0, 0.5, {51}, true, 1},
      {"untried, draw mod 100", 0, 0, 0, 0.5, {151}, true, 1},
      // 3 agreed, 1 declined: never bad by step 4 (r mod 4 <= 3)
      {"3 of 4, r mod 4 = 3", 3, 1, 0, 0.0, {3}, false, 1},
      {"3 of 4, r mod 4 = 0", 3, 1, 0, 0.0, {8}, false, 1},
      // 1 agreed, 3 declined: bad when r mod 4 > 1
      {"1 of 4, r mod 4 = 1", 1, 3, 0, 0.0, {5}, false, 1},
      {"1 of 4, r mod 4 = 2", 1, 3, 0, 0.0, {6}, true, 1},
      // declines only are counted in e, no rate test
      {"0 of 2, r mod 2 = 0", 0, 2, 0, 0.0, {0}, false, 1},
      // non-replies only: k = 3, bad unless r mod 3 = 0 (after the rate test)
      {"k=3, r mod 3 = 0", 0, 0, 3, 1.0, {0, 3}, false, 2},
      {"k=3, r mod 3 = 1", 0, 0, 3, 1.0, {0, 4}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterProfile p;
    s_Now = kStart;
    for (uint32_t i = 0; i < c.agreed; i++) p.TunnelBuildResponse(0);
    for (uint32_t i = 0; i < c.declined; i++) p.TunnelBuildResponse(1);
    for (int i = 0; i < c.nonRepliedOnes; i++) p.TunnelNonReplied(1);
    s_Now = kStart + 331;  // out of the declined window
    m_Rate = c.rate;
    m_Queue.assign(c.draws.begin(), c.draws.end());
    m_Draws = 0;
    EXPECT_EQ(p.IsBad(), c.bad);
    EXPECT_EQ(m_Draws, c.drawsUsed);
    const bool step4 = !(c.agreed == 0 && c.declined == 0 && c.bad && c.nonRepliedOnes == 0);
    EXPECT_EQ(p.GetTimesRejected(), step4 && c.bad ? 1u : 0u);
    EXPECT_EQ(p.GetTimesTaken(), step4 && !c.bad ? 1u : 0u);
  }
}

TEST_F(ProfilingTest, DeclineMakesBadFor330Seconds) {
  RouterProfile p;
  p.TunnelBuildResponse(0);
  p.TunnelBuildResponse(0);
  p.TunnelBuildResponse(10);
  m_Default = 0;
  for (int64_t d : {0, 100, 330}) {
    s_Now = kStart + d;
    m_Draws = 0;
    EXPECT_TRUE(p.IsBad()) << d;
    EXPECT_EQ(m_Draws, 0) << "steps 1-2 draw nothing";
  }
  EXPECT_EQ(p.GetTimesRejected(), 0u);
  s_Now = kStart + 331;
  EXPECT_FALSE(p.IsBad());  // r mod 3 = 0 < 2 agreed
  EXPECT_EQ(p.GetLastDeclineTime(), 0u);
  EXPECT_EQ(p.GetTimesTaken(), 1u);
}

TEST_F(ProfilingTest, UnreachableAndDuplicatedAreBad) {
  RouterProfile p;
  p.Unreachable(true);
  EXPECT_TRUE(p.IsBad());
  RouterProfile q;
  q.TunnelBuildResponse(0);
  q.Duplicated();
  EXPECT_TRUE(q.IsBad());
  EXPECT_EQ(m_Draws, 0);
}

TEST_F(ProfilingTest, IniRoundTrip) {
  auto h = NewHash();
  RouterProfile p;
  for (int i = 0; i < 5; i++) p.TunnelBuildResponse(0);
  p.TunnelBuildResponse(2);
  for (int i = 0; i < 7; i++) p.TunnelNonReplied(3);
  p.Connected();
  s_Now += 400;  // past the declined window
  m_Default = 0;
  EXPECT_FALSE(p.IsBad());  // r mod 6 = 0 < 5 agreed: taken
  p.Duplicated();
  p.Unreachable(true);
  p.Save(h);

  std::ifstream f(Path(h));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // top-level keys first, then the sections
  EXPECT_LT(text.find("lastupdatetimestamp="), text.find("[participation]"));
  EXPECT_LT(text.find("lastunreachabletime="), text.find("[participation]"));
  EXPECT_LT(text.find("[participation]"), text.find("[usage]"));
  EXPECT_NE(text.find("agreed=5"), std::string::npos);
  EXPECT_NE(text.find("declined=1"), std::string::npos);
  EXPECT_NE(text.find("connected=true"), std::string::npos);
  EXPECT_NE(text.find("duplicated=true"), std::string::npos);

  RouterProfile q;
  q.Load(h);
  EXPECT_FALSE(q.IsUpdated());
  EXPECT_EQ(q.GetLastUpdateTime(), p.GetLastUpdateTime());
  EXPECT_EQ(q.GetLastUnreachableTime(), p.GetLastUnreachableTime());
  EXPECT_EQ(q.GetTunnelsAgreed(), 5u);
  EXPECT_EQ(q.GetTunnelsDeclined(), 1u);
  EXPECT_EQ(q.GetTunnelsNonReplied(), p.GetTunnelsNonReplied());  // the same float
  EXPECT_EQ(q.GetTimesTaken(), p.GetTimesTaken());
  EXPECT_EQ(q.GetTimesRejected(), p.GetTimesRejected());
  EXPECT_TRUE(q.IsConnected());
  EXPECT_TRUE(q.IsDuplicated());

  // a clean profile writes neither the unreachable time nor the duplicated flag
  auto h2 = NewHash();
  RouterProfile r;
  r.TunnelBuildResponse(0);
  r.Save(h2);
  std::ifstream f2(Path(h2));
  std::string text2((std::istreambuf_iterator<char>(f2)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text2.find("lastunreachabletime"), std::string::npos);
  EXPECT_EQ(text2.find("duplicated"), std::string::npos);
  EXPECT_NE(text2.find("connected=false"), std::string::npos);
}

TEST_F(ProfilingTest, LoadingOldMissingAndBrokenFiles) {
  {
    // 36 hours old: fresh
    auto h = NewHash();
    WriteFile(h, "lastupdatetimestamp=" + std::to_string(kStart - 129600) + "\n[participation]\nagreed=9\n");
    RouterProfile p;
    p.Load(h);
    EXPECT_EQ(p.GetTunnelsAgreed(), 0u);
    EXPECT_EQ(p.GetLastUpdateTime(), kStart);
  }
  {
    // one second younger: read
    auto h = NewHash();
    WriteFile(h, "lastupdatetimestamp=" + std::to_string(kStart - 129599) + "\n[participation]\nagreed=9\n");
    RouterProfile p;
    p.Load(h);
    EXPECT_EQ(p.GetTunnelsAgreed(), 9u);
    EXPECT_EQ(p.GetLastUpdateTime(), kStart - 129599);
  }
  {
    // the older text time, local time
    auto h = NewHash();
    std::time_t t = std::time_t(kStart - 3600);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof(text), "%Y-%b-%d %H:%M:%S", &tm);
    WriteFile(h, std::string("lastupdatetime=") + text + "\n[participation]\ndeclined=4\n[usage]\ntaken=2\n");
    RouterProfile p;
    p.Load(h);
    EXPECT_EQ(p.GetLastUpdateTime(), kStart - 3600);
    EXPECT_EQ(p.GetTunnelsDeclined(), 4u);
    EXPECT_EQ(p.GetTimesTaken(), 2u);
  }
  {
    // no file
    LogCapture log("warn");
    auto h = NewHash();
    RouterProfile p;
    p.Load(h);
    EXPECT_EQ(log.Count("Profiling: No profile yet for " + h.ToBase64()), 1);
  }
  {
    // missing sections
    LogCapture log("warn");
    auto h = NewHash();
    WriteFile(h, "lastupdatetimestamp=" + std::to_string(kStart - 10) + "\n");
    RouterProfile p;
    p.Load(h);
    auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, "Profiling: Missing section participation in profile for " + h.ToBase64()), 1u);
    EXPECT_EQ(LogCapture::Count(lines, "Profiling: Missing section usage in profile for " + h.ToBase64()), 1u);
    EXPECT_EQ(p.GetLastUpdateTime(), kStart - 10);
  }
  {
    // not INI, and a field that is not a number
    LogCapture log("error");
    auto h = NewHash();
    WriteFile(h, "[broken\n");
    RouterProfile p;
    p.Load(h);
    auto h2 = NewHash();
    WriteFile(h2, "lastupdatetimestamp=" + std::to_string(kStart) + "\n[participation]\nagreed=many\n");
    RouterProfile q;
    q.Load(h2);
    auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, "Profiling: "), 2u);
    EXPECT_EQ(LogCapture::Count(lines, "Profiling: Can't read profile " + h2.ToBase64() + " :"), 1u);
    EXPECT_EQ(p.GetTunnelsAgreed(), 0u);
    EXPECT_EQ(p.GetLastUpdateTime(), kStart);
  }
}

TEST_F(ProfilingTest, TableLoadsFromFileAndKeepsOneProfilePerHash) {
  auto h = NewHash();
  WriteFile(h, "lastupdatetimestamp=" + std::to_string(kStart - 5) + "\n[participation]\nagreed=3\n[usage]\n");
  auto p = i2p::data::FindOrCreateRouterProfile(h);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetTunnelsAgreed(), 3u);
  s_Now += 7;
  auto again = i2p::data::FindOrCreateRouterProfile(h);
  EXPECT_EQ(again, p);
  EXPECT_EQ(p->GetLastAccessTime(), kStart + 7);
  EXPECT_EQ(i2p::data::GetNumProfiles(), 1u);
}

TEST_F(ProfilingTest, UnreachableAndDuplicatedQueriesNeedAProfileInMemory) {
  auto h = NewHash();
  EXPECT_FALSE(i2p::data::IsRouterUnreachable(h));
  EXPECT_FALSE(i2p::data::IsRouterDuplicated(h));
  EXPECT_EQ(i2p::data::GetNumProfiles(), 0u);  // asking creates nothing
  auto p = i2p::data::FindOrCreateRouterProfile(h);
  p->Unreachable(true);
  p->Duplicated();
  EXPECT_TRUE(i2p::data::IsRouterUnreachable(h));
  EXPECT_TRUE(i2p::data::IsRouterDuplicated(h));
  s_Now += 481;
  EXPECT_FALSE(i2p::data::IsRouterUnreachable(h));
}

TEST_F(ProfilingTest, UpdatesApplyAtOnceOrAreQueued) {
  EXPECT_TRUE(i2p::data::UpdateRouterProfile(NewHash(), nullptr));
  EXPECT_FALSE(i2p::data::ApplyProfileUpdates().valid());  // nothing queued

  auto inMemory = NewHash();
  auto p = i2p::data::FindOrCreateRouterProfile(inMemory);
  EXPECT_TRUE(i2p::data::UpdateRouterProfile(inMemory, [](auto profile) { profile->TunnelBuildResponse(0); }));
  EXPECT_EQ(p->GetTunnelsAgreed(), 1u);

  // not in memory: queued, then applied in order after loading the file
  auto onDisk = NewHash();
  WriteFile(onDisk, "lastupdatetimestamp=" + std::to_string(kStart) + "\n[participation]\ndeclined=2\n[usage]\n");
  std::vector<int> order;
  EXPECT_FALSE(i2p::data::UpdateRouterProfile(onDisk, [&](auto profile) {
    order.push_back(int(profile->GetTunnelsDeclined()));
    profile->TunnelBuildResponse(1);
  }));
  EXPECT_FALSE(i2p::data::UpdateRouterProfile(onDisk, [&](auto profile) {
    order.push_back(int(profile->GetTunnelsDeclined()));
    profile->TunnelBuildResponse(1);
  }));
  EXPECT_FALSE(i2p::data::IsRouterUnreachable(onDisk));
  auto f = i2p::data::ApplyProfileUpdates();
  ASSERT_TRUE(f.valid());
  f.wait();
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
  EXPECT_EQ(i2p::data::FindOrCreateRouterProfile(onDisk)->GetTunnelsDeclined(), 4u);
  EXPECT_FALSE(i2p::data::ApplyProfileUpdates().valid());
}

TEST_F(ProfilingTest, PersistedAtMostOncePer1320Seconds) {
  auto h = NewHash();
  auto p = i2p::data::FindOrCreateRouterProfile(h);
  EXPECT_FALSE(i2p::data::PersistProfiles().valid());  // not updated: nothing to save
  p->TunnelBuildResponse(0);
  auto f = i2p::data::PersistProfiles();
  ASSERT_TRUE(f.valid());
  f.wait();
  EXPECT_TRUE(i2p::fs::Exists(Path(h)));
  EXPECT_FALSE(p->IsUpdated());
  std::filesystem::remove(Path(h));

  // changed 20 minutes later: not saved before 1320 s since the last save
  s_Now = kStart + 1200;
  p->TunnelBuildResponse(0);
  EXPECT_FALSE(i2p::data::PersistProfiles().valid());
  s_Now = kStart + 1320;
  EXPECT_FALSE(i2p::data::PersistProfiles().valid());
  EXPECT_TRUE(p->IsUpdated());
  s_Now = kStart + 1321;
  f = i2p::data::PersistProfiles();
  ASSERT_TRUE(f.valid());
  f.wait();
  EXPECT_TRUE(i2p::fs::Exists(Path(h)));
  RouterProfile q;
  q.Load(h);
  EXPECT_EQ(q.GetTunnelsAgreed(), 2u);
  EXPECT_EQ(i2p::data::GetNumProfiles(), 1u);
}

TEST_F(ProfilingTest, IdleProfilesLeaveTheTable) {
  auto used = NewHash(), idle = NewHash();
  i2p::data::FindOrCreateRouterProfile(idle);
  i2p::data::FindOrCreateRouterProfile(used);
  s_Now = kStart + 1000;
  i2p::data::FindOrCreateRouterProfile(used);  // access
  s_Now = kStart + 1321;
  i2p::data::PersistProfiles();
  EXPECT_EQ(i2p::data::GetNumProfiles(), 1u);
  EXPECT_FALSE(i2p::data::IsRouterDuplicated(idle));
  s_Now = kStart + 2321;
  i2p::data::PersistProfiles();
  EXPECT_EQ(i2p::data::GetNumProfiles(), 0u);
}

TEST_F(ProfilingTest, SaveProfilesWritesUsefulRecentOnes) {
  auto updated = NewHash(), useless = NewHash(), old = NewHash(), recent = NewHash();
  // loaded profiles are not updated; one last changed 35 h 50 min ago, one 100 s ago
  WriteFile(old, "lastupdatetimestamp=" + std::to_string(kStart - 129000) + "\n[participation]\nagreed=1\n[usage]\n");
  WriteFile(recent, "lastupdatetimestamp=" + std::to_string(kStart - 100) + "\n[participation]\nagreed=1\n[usage]\n");
  auto o = i2p::data::FindOrCreateRouterProfile(old);
  auto r = i2p::data::FindOrCreateRouterProfile(recent);
  ASSERT_EQ(o->GetTunnelsAgreed(), 1u);
  EXPECT_FALSE(o->IsUpdated());
  std::filesystem::remove(Path(old));
  std::filesystem::remove(Path(recent));
  s_Now = kStart + 600;
  i2p::data::FindOrCreateRouterProfile(updated)->Connected();
  i2p::data::FindOrCreateRouterProfile(useless)->Duplicated();
  i2p::data::SaveProfiles();
  EXPECT_TRUE(i2p::fs::Exists(Path(updated)));
  EXPECT_TRUE(i2p::fs::Exists(Path(recent)));
  EXPECT_FALSE(i2p::fs::Exists(Path(useless)));
  EXPECT_FALSE(i2p::fs::Exists(Path(old)));
}

TEST_F(ProfilingTest, DeleteObsoleteProfilesRemovesOldFilesAndProfiles) {
  LogCapture log("debug");
  auto oldFile = NewHash(), newFile = NewHash(), oldProfile = NewHash(), newProfile = NewHash();
  // file times are real, so the injected clock follows the real one here
  const uint64_t now = uint64_t(std::time(nullptr));
  s_Now = now - 129600;
  i2p::data::FindOrCreateRouterProfile(oldProfile);
  s_Now = now - 129599;
  i2p::data::FindOrCreateRouterProfile(newProfile);
  s_Now = now;
  WriteFile(oldFile, "x");
  WriteFile(newFile, "x");
  struct utimbuf old{std::time_t(now - 129600), std::time_t(now - 129600)};
  struct utimbuf young{std::time_t(now - 129599), std::time_t(now - 129599)};
  ASSERT_EQ(utime(Path(oldFile).c_str(), &old), 0);
  ASSERT_EQ(utime(Path(newFile).c_str(), &young), 0);
  auto f = i2p::data::DeleteObsoleteProfiles();
  EXPECT_EQ(i2p::data::GetNumProfiles(), 1u);
  ASSERT_TRUE(f.valid());
  f.wait();
  EXPECT_FALSE(i2p::fs::Exists(Path(oldFile)));
  EXPECT_TRUE(i2p::fs::Exists(Path(newFile)));
  EXPECT_EQ(log.Count("Profiling: Removing expired peer profile: " + Path(oldFile)), 1);
}

// Several threads change one profile at once (tunnels, transports, the pools' IsBad and the
// update task): no count is lost.
TEST_F(ProfilingTest, ChangesFromSeveralThreadsAreNotLost) {
  auto h = NewHash();
  auto p = i2p::data::FindOrCreateRouterProfile(h);
  i2p::data::SetProfileRandomSource(nullptr);  // the shared generator, drawn by all threads
  constexpr int kPerThread = 2000;
  // Agreements given up front keep the non-replied count below them whatever the threads'
  // order, so the profile never turns unreachable and every IsBad call reaches its draw.
  for (int i = 0; i < kPerThread; i++) p->TunnelBuildResponse(0);
  std::atomic<int> bad{0}, good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; t++)
    threads.emplace_back([&]() {
      for (int i = 0; i < kPerThread; i++) p->TunnelBuildResponse(0);
    });
  threads.emplace_back([&]() {
    for (int i = 0; i < kPerThread; i++) p->TunnelNonReplied(2);
  });
  threads.emplace_back([&]() {
    for (int i = 0; i < kPerThread; i++) {
      p->Connected();
      p->SetLastEndpoint(boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), uint16_t(i)));
    }
  });
  for (int t = 0; t < 2; t++)
    threads.emplace_back([&]() {
      for (int i = 0; i < kPerThread; i++) (p->IsBad() ? bad : good)++;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(p->GetTunnelsAgreed(), 3u * kPerThread);
  EXPECT_FLOAT_EQ(p->GetTunnelsNonReplied(), kPerThread * 0.5f);
  EXPECT_EQ(p->GetTimesTaken() + p->GetTimesRejected(), uint32_t(good + bad));
}

}  // namespace
