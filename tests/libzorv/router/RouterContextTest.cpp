// The router context: key files and router.info on first and later starts, damaged files,
// obsolete keys, random ports, the bandwidth, share-ratio, status and MTU tables, address
// updates, and the save of router.info from several threads.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/Config.h"
#include "util/FS.h"
#include "data/Identity.h"
#include "util/LogCapture.h"
#include "util/NetIface.h"
#include "router/RouterContext.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"

namespace {

using i2p::RouterContext;
using i2p::data::RouterInfo;

// Reads through stream buffer iterators, so each byte arrives as stored, zeros and line ends
// included. A file that can't be opened gives an empty vector and no error; tests that compare two
// reads therefore check existence or size first.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ifstream::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The truncation matters to the damage tests: writing 79 bytes over an 80-byte key file must not
// leave the old last byte in place. Rewriting an existing file also keeps its permission bits. The
// stream closes on return, so a context started next sees the whole content.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ofstream::binary | std::ofstream::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Gives each test its own data directory and a clock that moves only when the test moves it. The
// data directory, clock source, reserved-range check and option table are global to the process,
// so SetUp saves or replaces them and TearDown puts them back. A test that changes one of them
// midway relies on that same TearDown.
class RouterContextTest : public testing::Test {
 protected:
  // Static, so that its address can be handed over as a plain function with no fixture object
  // behind it. This is also why s_Now is static.
  static uint64_t Clock() { return s_Now; }

  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/zorv-context-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_Dir = tmpl;
    // Taken before LocateDataDir switches to the temporary directory; the other way round TearDown
    // would restore the deleted directory.
    m_OldDataDir = i2p::fs::GetDataDirectoryCopy();
    i2p::fs::LocateDataDir(m_Dir);
    // The real time is read before the test clock is installed, so the frozen clock starts at the
    // present. Afterwards it stands still until a test adds to s_Now.
    s_Now = i2p::util::WallClockMicroseconds();
    i2p::util::SetWallClockSource(&Clock);
    // our loopback addresses would be dropped from the parsed record otherwise
    m_CheckReserved = i2p::transport::transports.IsCheckReserved();
    i2p::transport::transports.SetCheckReserved(false);
    Options({});
  }

  // The clock source goes back first, then the data directory, and only then are the files
  // removed, so the global settings no longer point at the temporary directory when it disappears.
  void TearDown() override {
    i2p::util::SetWallClockSource(nullptr);
    i2p::transport::transports.SetCheckReserved(m_CheckReserved);
    i2p::fs::LocateDataDir(m_OldDataDir);
    std::filesystem::remove_all(m_Dir);
    i2p::config::BuildOptionTable();
  }

  // The options of a loopback router plus the given ones.
  // conf: lines of a configuration file read after the command line.
  void Options(std::vector<std::string> args, const std::string& conf = "") {
    i2p::config::BuildOptionTable();
    for (std::string base : {"--host=127.0.0.1", "--address4=127.0.0.1"}) {
      const std::string key = base.substr(0, base.find('=') + 1);
      bool given = false;
      for (const auto& a : args) given = given || a.rfind(key, 0) == 0;
      if (!given) args.insert(args.begin(), base);
    }
    // Stands where the program name is in a real argv. It is inserted after the defaults, which
    // also go to the front, so that it ends up at index 0.
    args.insert(args.begin(), "test");
    // The pointers lead into the strings of args, so args must not grow or be reordered between
    // this loop and the end of ReadCommandLine.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    i2p::config::ReadCommandLine(static_cast<int>(argv.size()), argv.data());
    if (!conf.empty()) {
      // The file lies beside the data directory and not in it, so tests that list or empty m_Dir
      // never meet it.
      const std::string path = m_Dir + ".conf";
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before ReadConfigFile opens it.
      std::ofstream(path) << conf << "\n";
      i2p::config::ReadConfigFile(path);
      std::filesystem::remove(path);
    }
    i2p::config::CommitOptions();
  }

  // The result of Initialise is not looked at here; tests about a failing start build the context
  // themselves. The owning pointer lets a test destroy one context with reset() before it starts
  // the next on the same directory.
  std::unique_ptr<RouterContext> Start() {
    auto ctx = std::make_unique<RouterContext>();
    ctx->Initialise();
    return ctx;
  }

  std::string File(const char* name) const { return m_Dir + "/" + name; }

  // Advances the clock, so that a rebuild shows in the record's timestamp.
  static void Tick() { s_Now += 1000000; }
  // In milliseconds, while s_Now counts microseconds: one Tick of 1000000 moves the timestamp of
  // the next rebuilt record by 1000. Without a Tick in between, a rebuild would leave the same
  // timestamp and go unnoticed.
  static uint64_t RecordTime(RouterContext& ctx) { return ctx.GetRouterInfo().GetTimestamp(); }

  static inline uint64_t s_Now = 0;
  std::string m_Dir, m_OldDataDir;
  bool m_CheckReserved = true;
};

// Compares three views of the same keys: the bytes on disk, the addresses in the record and the
// static key objects. The second start then has to reproduce all of them from the files.
TEST_F(RouterContextTest, FirstStartCreatesTheFilesAndTheSecondReusesThem) {
  auto first = Start();
  for (const char* name : {i2p::ROUTER_KEYS, i2p::NTCP2_KEYS, i2p::SSU2_KEYS, i2p::ROUTER_INFO})
    ASSERT_TRUE(i2p::fs::Exists(File(name))) << name;
  // 32 bytes of public key, 32 of private key and the 16-byte value published as i. The SSU2 file
  // has the same layout with a 32-byte i, hence 96.
  EXPECT_EQ(std::filesystem::file_size(File(i2p::NTCP2_KEYS)), 80u);
  EXPECT_EQ(std::filesystem::file_size(File(i2p::SSU2_KEYS)), 96u);
  // Only the three files with private keys must be readable by their owner alone; router.info is
  // not checked for this.
  for (const char* name : {i2p::ROUTER_KEYS, i2p::NTCP2_KEYS, i2p::SSU2_KEYS}) {
    struct stat st;
    ASSERT_EQ(stat(File(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  const auto identity = first->GetIdentity();
  EXPECT_EQ(identity->GetSigningKeyType(), i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519);
  EXPECT_EQ(identity->GetCryptoKeyType(), i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
  // router.info holds the signed record, which parses and names us
  RouterInfo saved(File(i2p::ROUTER_INFO));
  EXPECT_FALSE(saved.IsUnreachable());
  EXPECT_EQ(saved.GetIdentHash(), first->GetIdentHash());
  const auto keys = ReadBytes(File(i2p::ROUTER_KEYS));
  const auto ntcp2 = ReadBytes(File(i2p::NTCP2_KEYS));
  const auto ssu2 = ReadBytes(File(i2p::SSU2_KEYS));
  // the records are the keys the addresses publish
  auto ntcp2Addr = first->GetRouterInfo().GetNTCP2V4Address();
  auto ssu2Addr = first->GetRouterInfo().GetSSU2V4Address();
  ASSERT_TRUE(ntcp2Addr && ssu2Addr);
  EXPECT_EQ(0, std::memcmp(ntcp2Addr->s.data(), ntcp2.data(), 32));
  EXPECT_EQ(0, std::memcmp(ntcp2Addr->i.data(), ntcp2.data() + 64, 16));
  EXPECT_EQ(0, std::memcmp(ssu2Addr->s.data(), ssu2.data(), 32));
  EXPECT_EQ(0, std::memcmp(ssu2Addr->i.data(), ssu2.data() + 64, 32));
  EXPECT_EQ(0, std::memcmp(first->GetNTCP2StaticKeys()->GetPublicKey(), ntcp2.data(), 32));
  EXPECT_EQ(first->GetNTCP2StaticKeys(), first->GetNTCP2StaticKeys());  // built once
  // The first context is gone before the second starts, so whatever the second one knows comes
  // from the files.
  first.reset();

  auto second = Start();
  EXPECT_EQ(ReadBytes(File(i2p::ROUTER_KEYS)), keys);
  EXPECT_EQ(ReadBytes(File(i2p::NTCP2_KEYS)), ntcp2);
  EXPECT_EQ(ReadBytes(File(i2p::SSU2_KEYS)), ssu2);
  EXPECT_EQ(second->GetIdentHash(), saved.GetIdentHash());
  ntcp2Addr = second->GetRouterInfo().GetNTCP2V4Address();
  ssu2Addr = second->GetRouterInfo().GetSSU2V4Address();
  ASSERT_TRUE(ntcp2Addr && ssu2Addr);
  EXPECT_EQ(0, std::memcmp(ntcp2Addr->s.data(), ntcp2.data(), 32));
  EXPECT_EQ(0, std::memcmp(ntcp2Addr->i.data(), ntcp2.data() + 64, 16));
  EXPECT_EQ(0, std::memcmp(ssu2Addr->i.data(), ssu2.data() + 64, 32));
  EXPECT_EQ(0, std::memcmp(second->GetSSU2StaticKeys()->GetPublicKey(), ssu2.data(), 32));
  EXPECT_EQ(second->GetRouterInfo().GetProperty("router.version"), i2p::ROUTER_VERSION);
}

// Offsets in router.keys of an EdDSA / X25519 router: the 387-byte identity (encryption public
// key 0..255, signing key field 256..383 with the Ed25519 key at 352, certificate 384..390), the
// X25519 private key 391..422 and the Ed25519 private key 423..454.
constexpr size_t kKeysEncryptionPublic = 3, kKeysSigningPublic = 360, kKeysCertificateType = 388,
                 kKeysEncryptionPrivate = 396, kKeysSigningPrivate = 430, kKeysSize = 455;

// Each case makes a sound directory with a first start, damages one file, and starts again. The
// second start must succeed with new keys just where the flags say so, and a third start must find
// nothing left to repair.
TEST_F(RouterContextTest, DamagedKeyFilesAreKeptAsideAndReplaced) {
  using Bytes = std::vector<uint8_t>;
  // XOR with a nonzero value changes the byte whatever it was, so the damage can't turn out to be
  // a no-op. The at() call throws if an offset lies outside the file.
  auto flip = [](size_t offset) { return [offset](Bytes& b) { b.at(offset) ^= 0x5a; }; };
  auto cut = [](size_t len) { return [len](Bytes& b) { b.resize(len); }; };
  // The flags show how far a replacement reaches. A new router.keys brings new NTCP2 and SSU2 keys
  // with it, while a damaged ntcp2.keys or ssu2.keys is replaced alone and the identity stays.
  struct Case {
    const char* name;
    const char* file;
    std::function<void(Bytes&)> damage;
    bool newIdentity, newNTCP2, newSSU2;
    const char* reason;  // in the error line; nullptr: router.info, which is rebuilt and not kept
  } cases[] = {
      {"router.keys one byte short", i2p::ROUTER_KEYS, cut(kKeysSize - 1), true, true, true, "the keys do not parse"},
      {"router.keys cut short", i2p::ROUTER_KEYS, cut(100), true, true, true, "the keys do not parse"},
      {"router.keys empty", i2p::ROUTER_KEYS, cut(0), true, true, true, "the keys do not parse"},
      {"router.keys random", i2p::ROUTER_KEYS,
       [](Bytes& b) {
         // The fixed seed gives the same bytes on each run. The reason in this case is left empty,
         // as the test doesn't pin down which check rejects them.
         std::mt19937 rng(7);
         for (auto& x : b) x = uint8_t(rng());
       },
       true, true, true, ""},
      {"router.keys certificate byte flipped", i2p::ROUTER_KEYS, flip(kKeysCertificateType), true, true, true, ""},
      {"router.keys signing private key flipped", i2p::ROUTER_KEYS, flip(kKeysSigningPrivate), true, true, true,
       "the signing private key does not match the identity"},
      {"router.keys signing public key flipped", i2p::ROUTER_KEYS, flip(kKeysSigningPublic), true, true, true,
       "the signing private key does not match the identity"},
      {"router.keys encryption private key flipped", i2p::ROUTER_KEYS, flip(kKeysEncryptionPrivate), true, true, true,
       "the encryption private key does not match the identity"},
      {"router.keys encryption public key flipped", i2p::ROUTER_KEYS, flip(kKeysEncryptionPublic), true, true, true,
       "the encryption private key does not match the identity"},
      // a P521 signing type whose key has no room in the 4-byte certificate: the lengths read
      // are DSA's, shorter than a P521 signer would read and write
      {"router.keys P521 type without its key bytes", i2p::ROUTER_KEYS,
       [](Bytes& b) {
         // Offset 388 is the low byte of the signing key type in the certificate, so the identity
         // now claims type 3.
         b.at(kKeysCertificateType) = 3;
         // 391 bytes of identity, 32 of encryption private key and 20 of a DSA private key make
         // 443. The length thus agrees with what the parser reads, and the type has to be caught
         // by a check of its own.
         b.resize(391 + 32 + 20);
       },
       true, true, true, "the signing key of type 3 does not fit the certificate"},
      {"router.keys with a trailing byte", i2p::ROUTER_KEYS, [](Bytes& b) { b.push_back(0); }, true, true, true,
       "1 bytes follow the keys"},
      {"ntcp2.keys of 79 bytes", i2p::NTCP2_KEYS, cut(79), false, true, false, "79 bytes instead of 80"},
      {"ntcp2.keys of 81 bytes", i2p::NTCP2_KEYS, [](Bytes& b) { b.push_back(1); }, false, true, false,
       "81 bytes instead of 80"},
      {"ntcp2.keys private key flipped", i2p::NTCP2_KEYS, flip(40), false, true, false,
       "the static private key does not match the public key"},
      {"ssu2.keys of 95 bytes", i2p::SSU2_KEYS, cut(95), false, false, true, "95 bytes instead of 96"},
      {"ssu2.keys public key flipped", i2p::SSU2_KEYS, flip(5), false, false, true,
       "the static private key does not match the public key"},
      {"router.info damaged", i2p::ROUTER_INFO,
       [](Bytes& b) {
         // Alters bytes 0, 7, 14 and so on, which spreads the damage over the whole record while
         // its length stays the same.
         for (size_t i = 0; i < b.size(); i += 7) b[i] ^= 0x5a;
       },
       false, false, false, nullptr},
      {"router.info cut short", i2p::ROUTER_INFO, cut(300), false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is emptied but keeps its path, so the data directory chosen in SetUp stays
    // valid for the next case.
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    auto first = Start();
    const auto ident = first->GetIdentHash();
    first.reset();
    // 391 + 32 + 32 = 455. The offsets used by the cases hold only for this layout, so a change of
    // the default key types stops the test here.
    ASSERT_EQ(std::filesystem::file_size(File(i2p::ROUTER_KEYS)), kKeysSize);
    const auto ntcp2 = ReadBytes(File(i2p::NTCP2_KEYS)), ssu2 = ReadBytes(File(i2p::SSU2_KEYS));
    auto data = ReadBytes(File(c.file));
    c.damage(data);
    WriteBytes(File(c.file), data);

    // Opened after the first start, so that only the lines of the start on damaged files are
    // counted.
    LogCapture log("error");
    auto second = std::make_unique<RouterContext>();
    ASSERT_TRUE(second->Initialise()) << second->GetInitError();
    const auto lines = log.StopAndRead();
    if (c.reason) {
      // the damaged file is kept, owner-only, and the error line names both paths and the reason
      std::vector<std::string> asides;
      // The suffix after ".damaged-" isn't known to the test, so the kept file is found by its
      // prefix. Exactly one match is required further down, which also catches a second copy.
      for (const auto& e : std::filesystem::directory_iterator(m_Dir))
        if (e.path().filename().string().rfind(std::string(c.file) + ".damaged-", 0) == 0)
          asides.push_back(e.path().string());
      ASSERT_EQ(asides.size(), 1u);
      // The kept copy holds the damaged bytes as they were written, not the sound ones from
      // before.
      EXPECT_EQ(ReadBytes(asides[0]), data);
      struct stat st;
      ASSERT_EQ(stat(asides[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The closing bracket is left off on purpose of the search: a reason may be just the start
      // of the real text, and an empty one matches any reason given for that file.
      const std::string expected = "Router: " + std::string(c.file) + " is damaged (" + c.reason;
      EXPECT_EQ(LogCapture::Count(lines, expected), 1u) << expected;
      EXPECT_EQ(LogCapture::Count(lines, "kept as " + asides[0] + "; a new one replaces " + File(c.file)), 1u);
    } else {
      EXPECT_EQ(LogCapture::Count(lines, "router.info is malformed. Creating new"), 1u);
    }
    // The comparison yields whether the identity changed, so one line covers both cases: a new
    // identity where it is wanted, and the old one where it must survive.
    EXPECT_EQ(second->GetIdentHash() != ident, c.newIdentity);
    const auto ntcp2After = ReadBytes(File(i2p::NTCP2_KEYS)), ssu2After = ReadBytes(File(i2p::SSU2_KEYS));
    EXPECT_EQ(ntcp2After.size(), 80u);
    EXPECT_EQ(ssu2After.size(), 96u);
    EXPECT_EQ(ntcp2After != ntcp2, c.newNTCP2);
    EXPECT_EQ(ssu2After != ssu2, c.newSSU2);
    // the new files are sound: a third start keeps everything and logs no error
    i2p::data::PrivateKeys reread;
    const auto keys = ReadBytes(File(i2p::ROUTER_KEYS));
    // An empty string from CheckRouterKeys means that the keys are sound; otherwise it returns the
    // reason. On success reread holds the parsed keys, which the next line and the third start are
    // compared with.
    EXPECT_EQ(RouterContext::CheckRouterKeys(keys.data(), keys.size(), reread), "");
    EXPECT_EQ(reread.GetPublic()->GetIdentHash(), second->GetIdentHash());
    EXPECT_TRUE(RouterContext::StaticKeysMatch(ntcp2After.data(), ntcp2After.data() + 32));
    EXPECT_TRUE(RouterContext::StaticKeysMatch(ssu2After.data(), ssu2After.data() + 32));
    // the record carries the keys on disk, is signed anew and saved
    auto addr = second->GetRouterInfo().GetNTCP2V4Address();
    ASSERT_TRUE(addr);
    EXPECT_EQ(0, std::memcmp(addr->s.data(), ntcp2After.data(), 32));
    EXPECT_EQ(0, std::memcmp(addr->i.data(), ntcp2After.data() + 64, 16));
    RouterInfo saved(File(i2p::ROUTER_INFO));
    EXPECT_FALSE(saved.IsUnreachable());
    EXPECT_EQ(saved.GetIdentHash(), second->GetIdentHash());
    auto savedAddr = saved.GetNTCP2V4Address();
    ASSERT_TRUE(savedAddr);
    EXPECT_EQ(0, std::memcmp(savedAddr->s.data(), ntcp2After.data(), 32));
    second.reset();
    // A fresh capture, since the first one has already taken the error line about the damage.
    LogCapture again("error");
    auto third = Start();
    EXPECT_EQ(third->GetIdentHash(), reread.GetPublic()->GetIdentHash());
    EXPECT_EQ(again.Text(), "");
  }
}

// Unlike damaged content, a key file that can't be read or written must not be replaced and passed
// over: Initialise returns false, GetInitError names the cause, and the files already there stay
// as they were.
TEST_F(RouterContextTest, UnreadableOrUnwritableKeyFilesStopTheStart) {
  struct Case {
    const char* name;
    std::function<void()> arrange;  // on a directory after a first start
    const char* error;              // in the init error
  } const cases[] = {
      {"router.keys a directory",
       [&] {
         // A directory can't be opened as a key file, yet something does exist under the name, so
         // the start may not treat it as a first start and create a new identity.
         std::filesystem::remove(File(i2p::ROUTER_KEYS));
         std::filesystem::create_directory(File(i2p::ROUTER_KEYS));
       },
       "router.keys: is a directory"},
      {"ntcp2.keys a directory",
       [&] {
         std::filesystem::remove(File(i2p::NTCP2_KEYS));
         std::filesystem::create_directory(File(i2p::NTCP2_KEYS));
       },
       "ntcp2.keys: is a directory"},
      {"ssu2.keys a directory",
       [&] {
         std::filesystem::remove(File(i2p::SSU2_KEYS));
         std::filesystem::create_directory(File(i2p::SSU2_KEYS));
       },
       "ssu2.keys: is a directory"},
      {"router.keys a dangling link into a missing directory",
       [&] {
         std::filesystem::remove(File(i2p::ROUTER_KEYS));
         // The link's target is absent, so there are no keys to load, and saving new ones fails
         // because the parent directory of the target is absent too. The start must report this
         // and not put a regular file in place of the link.
         std::filesystem::create_symlink(m_Dir + "/unmounted/router.keys", File(i2p::ROUTER_KEYS));
       },
       "Can't save the router identity: Can't create " /* m_Dir/unmounted/router.keys.tmp */},
      {"router.keys on a full disk",
       [&] {
         std::filesystem::remove(File(i2p::ROUTER_KEYS));
         // The hook returns true to let a write pass and false to make it fail. Matching by
         // substring also covers a temporary file whose name contains router.keys, and leaves
         // writes to other files alone.
         i2p::fs::SetWriteFaultHook([](const std::string& path) { return path.find(i2p::ROUTER_KEYS) == std::string::npos; });
       },
       "Can't save the router identity: Can't write "},
      {"ntcp2.keys on a full disk",
       [&] {
         // With the file removed, the start has to write a new one and so runs into the hook.
         std::filesystem::remove(File(i2p::NTCP2_KEYS));
         i2p::fs::SetWriteFaultHook([](const std::string& path) { return path.find(i2p::NTCP2_KEYS) == std::string::npos; });
       },
       "Can't save ntcp2.keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    Start().reset();
    // Taken before arrange() runs, so it may list a file that arrange() then removes or turns into
    // a directory. The comparison after the start skips such paths with its is_regular_file test.
    std::map<std::string, std::vector<uint8_t>> before;
    for (const auto& e : std::filesystem::directory_iterator(m_Dir))
      if (e.is_regular_file()) before[e.path().string()] = ReadBytes(e.path().string());
    c.arrange();
    LogCapture log("critical");
    auto ctx = std::make_unique<RouterContext>();
    // Initialise is called directly, because Start() would discard the result this test is about.
    EXPECT_FALSE(ctx->Initialise());
    // Cleared before the checks, as the hook is global and would otherwise make the first start of
    // the next case fail.
    i2p::fs::SetWriteFaultHook(nullptr);
    EXPECT_NE(ctx->GetInitError().find(c.error), std::string::npos) << ctx->GetInitError();
    EXPECT_EQ(log.Count("Router: " + ctx->GetInitError()), 1);
    // nothing that was there is changed, and no temporary file is left
    for (const auto& [path, bytes] : before)
      if (std::filesystem::is_regular_file(path)) {
        EXPECT_EQ(ReadBytes(path), bytes) << path;
      }
    // Recursive, so that a temporary file left in a subdirectory would be found as well.
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_Dir))
      EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// Every write of a first start and of a restart (which writes ntcp2.keys anew and router.info)
// is interrupted in its middle: by a crash (a child process ends there) and by a failure (a full
// disk). Whatever is on disk afterwards is whole, and the next start keeps the identity that
// router.keys holds.
TEST_F(RouterContextTest, AnInterruptedWriteLeavesWholeFilesAndTheIdentity) {
  // The code for a child stopped in a write differs from both results of Initialise, so the parent
  // can tell an interrupted start from one that ended by itself.
  constexpr int kStopped = 42, kCompleted = 0, kFailed = 1;
  for (const bool restart : {false, true}) {
    for (const bool crash : {true, false}) {
      // n is the number of the write that gets interrupted. The loop has no bound of its own: it
      // ends at the first n that the start doesn't reach. If a start made three writes, rounds 1
      // to 3 would be interrupted and round 4 would run through and leave the loop.
      for (int n = 1;; n++) {
        SCOPED_TRACE(std::string(restart ? "restart" : "first start") + (crash ? ", crash" : ", failure") +
                     " at write " + std::to_string(n));
        ASSERT_LT(n, 10) << "more writes than a start makes";
        std::filesystem::remove_all(m_Dir);
        std::filesystem::create_directories(m_Dir);
        if (restart) {
          Start().reset();
          // With all files in place a restart would have fewer writes to interrupt; taking
          // ntcp2.keys away makes it generate and save that file again.
          std::filesystem::remove(File(i2p::NTCP2_KEYS));
        }
        int writes = 0;
        auto hook = [&writes, n, crash](const std::string&) {
          // Writes before number n pass. In the failure variant the counter goes on rising, so
          // every write after the n-th fails too, as it would on a disk that stays full.
          if (++writes < n) return true;
          // _exit ends the process without destructors, exit handlers or flushing of stdio
          // buffers, so no cleanup code can tidy up what the write left behind.
          if (crash) _exit(kStopped);
          return false;
        };
        int outcome;
        if (crash) {
          i2p::log::GetLogWriter().Stop();  // no other thread may hold a lock across the fork
          const pid_t pid = fork();
          ASSERT_GE(pid, 0);
          if (pid == 0) {
            i2p::fs::SetWriteFaultHook(hook);
            RouterContext ctx;
            // The child has to leave by _exit as well; returning from here would let a second copy
            // of the test program go on with the remaining tests. It has its own copy of writes,
            // so the parent's counter stays at 0 in the crash variant.
            _exit(ctx.Initialise() ? kCompleted : kFailed);
          }
          int status = 0;
          ASSERT_EQ(waitpid(pid, &status, 0), pid);
          // Rules out a child killed by a signal, for which WEXITSTATUS would have no meaning.
          ASSERT_TRUE(WIFEXITED(status));
          outcome = WEXITSTATUS(status);
        } else {
          i2p::fs::SetWriteFaultHook(hook);
          RouterContext ctx;
          outcome = ctx.Initialise() ? kCompleted : kFailed;
          i2p::fs::SetWriteFaultHook(nullptr);
          // The hook refused nothing, so this start had no excuse to fail. When a write was
          // refused, either outcome is accepted and only the files decide.
          if (writes < n) {
            EXPECT_EQ(outcome, kCompleted);
          }
        }
        ASSERT_TRUE(outcome == kStopped || outcome == kCompleted || outcome == kFailed) << outcome;

        // every file is absent or whole
        i2p::data::PrivateKeys keys;
        // No router.keys is a valid result, when the start was stopped before the file was in
        // place. Then there is no identity to keep and keys stays empty.
        const bool haveKeys = std::filesystem::exists(File(i2p::ROUTER_KEYS));
        if (haveKeys) {
          const auto bytes = ReadBytes(File(i2p::ROUTER_KEYS));
          ASSERT_EQ(RouterContext::CheckRouterKeys(bytes.data(), bytes.size(), keys), "");
        }
        for (const char* name : {i2p::NTCP2_KEYS, i2p::SSU2_KEYS})
          if (std::filesystem::exists(File(name))) {
            const auto bytes = ReadBytes(File(name));
            // The names are compared by address, which works because name was taken from these
            // very constants in the loop head.
            ASSERT_EQ(bytes.size(), name == i2p::NTCP2_KEYS ? 80u : 96u) << name;
            EXPECT_TRUE(RouterContext::StaticKeysMatch(bytes.data(), bytes.data() + 32)) << name;
          }
        if (std::filesystem::exists(File(i2p::ROUTER_INFO))) {
          RouterInfo record(File(i2p::ROUTER_INFO));
          EXPECT_FALSE(record.IsUnreachable());
          // A router.info without router.keys would name an identity whose private keys are lost.
          // This holds the start to saving the keys before the record.
          ASSERT_TRUE(haveKeys);
          EXPECT_EQ(record.GetIdentHash(), keys.GetPublic()->GetIdentHash());
        }
        // the next start keeps that identity, and finds nothing damaged
        LogCapture log("error");
        auto next = Start();
        if (haveKeys) {
          EXPECT_EQ(next->GetIdentHash(), keys.GetPublic()->GetIdentHash());
        }
        EXPECT_EQ(log.Count("is damaged"), 0);
        // The two variants need different signs for the end. The parent doesn't see the child's
        // counter, so after a crash run it goes by the exit code; after a failure run it can look
        // at writes directly.
        if (crash ? outcome != kStopped : writes < n) break;  // n passed the last write
      }
    }
  }
}

// A record whose addresses are all on loopback, as the run command publishes it: with the
// reserved ranges checked (the default) such a record names no transport a peer can reach,
// yet it is ours and sound; a restart keeps it and its ports, and logs no error.
TEST_F(RouterContextTest, OwnRecordOnLoopbackIsKeptAcrossRestarts) {
  // Turns the check back on that SetUp switched off; TearDown restores the value from before the
  // test.
  i2p::transport::transports.SetCheckReserved(true);
  for (const char* published : {"true", "false"}) {
    SCOPED_TRACE(std::string("ntcp2.published=") + published);
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    // The ipv6 line has to come before the section header, since a key after [ntcp2] belongs to
    // that section.
    Options({}, std::string("ipv6 = false\n[ntcp2]\npublished = ") + published);
    auto first = Start();
    auto ntcp2 = first->GetRouterInfo().GetNTCP2V4Address();
    auto ssu2 = first->GetRouterInfo().GetSSU2V4Address();
    ASSERT_TRUE(ntcp2 && ssu2);
    // Copied as numbers, because the address pointers are reassigned after the restart. With
    // published=false the ports need not be nonzero, just the same afterwards.
    const int ntcp2Port = ntcp2->port, ssu2Port = ssu2->port;
    if (std::string(published) == "true") {
      ASSERT_NE(ntcp2Port, 0);
      ASSERT_NE(ssu2Port, 0);
    }
    const auto saved = ReadBytes(File(i2p::ROUTER_INFO));
    first.reset();

    LogCapture log("error");
    auto second = Start();
    EXPECT_EQ(log.Text(), "");
    ntcp2 = second->GetRouterInfo().GetNTCP2V4Address();
    ssu2 = second->GetRouterInfo().GetSSU2V4Address();
    ASSERT_TRUE(ntcp2 && ssu2);
    EXPECT_EQ(ntcp2->port, ntcp2Port);
    EXPECT_EQ(ssu2->port, ssu2Port);
    if (std::string(published) == "true") {
      EXPECT_EQ(ntcp2->host.to_string(), "127.0.0.1");
    }
  }
}

// These keys are well formed but of an encryption type the router no longer uses. They are
// therefore replaced under a message of their own, and the record signed with them has to go too,
// as it names the old identity.
TEST_F(RouterContextTest, ObsoleteKeysAreReplacedAndTheRecordKept) {
  auto first = Start();
  const int port = first->GetRouterInfo().GetNTCP2V4Address()->port;
  first.reset();
  // an ElGamal identity in router.keys
  auto old = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                      i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL);
  std::vector<uint8_t> buf(old.GetFullLen());
  // GetFullLen sizes the buffer and ToBuffer returns how much it wrote; shrinking to that keeps
  // trailing bytes out of the file, which would make it count as damaged and not as obsolete.
  buf.resize(old.ToBuffer(buf.data(), buf.size()));
  WriteBytes(File(i2p::ROUTER_KEYS), buf);
  LogCapture log("info");
  auto second = Start();
  EXPECT_EQ(log.Count("Router: router keys are obsolete. Creating new"), 1);
  EXPECT_NE(second->GetIdentHash(), old.GetPublic()->GetIdentHash());
  EXPECT_EQ(second->GetIdentity()->GetCryptoKeyType(), i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
  EXPECT_EQ(second->GetIdentity()->GetSigningKeyType(), i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519);
  EXPECT_EQ(second->GetRouterInfo().GetIdentHash(), second->GetIdentHash());
  i2p::data::PrivateKeys reread;
  auto data = ReadBytes(File(i2p::ROUTER_KEYS));
  ASSERT_GT(reread.FromBuffer(data.data(), data.size()), 0u);
  EXPECT_EQ(reread.GetPublic()->GetIdentHash(), second->GetIdentHash());
  // the record written under the old keys could not verify, so it was built afresh
  RouterInfo saved(File(i2p::ROUTER_INFO));
  EXPECT_EQ(saved.GetIdentHash(), second->GetIdentHash());
  (void)port;
}

// Draws 1000 x 50 = 50000 ports. The range and the reserved list are separate rules: a port
// between 9111 and 30776 can still be refused for being reserved.
TEST_F(RouterContextTest, RandomPortsStayInRangeAndAvoidReservedPorts) {
  for (unsigned seed = 0; seed < 1000; seed++) {
    std::srand(seed);
    for (int i = 0; i < 50; i++) {
      const int port = RouterContext::RandomPort();
      ASSERT_GE(port, 9111);
      ASSERT_LE(port, 30776);
      ASSERT_FALSE(i2p::util::IsReservedPort(uint16_t(port))) << port;
    }
  }
  // port 0 in the options: every address takes one random port
  Options({"--port=0"});
  auto ctx = Start();
  auto addresses = ctx->GetRouterInfo().GetAddresses();
  int port = 0;
  for (auto& a : *addresses)
    if (a) {
      // The first address sets the expected port and the others must match it. If the list held no
      // address, port would stay 0 and the range check after the loop would fail, so an empty list
      // doesn't pass unnoticed.
      if (!port) port = a->port;
      EXPECT_EQ(a->port, port);
    }
  EXPECT_GE(port, 9111);
  EXPECT_LE(port, 30776);
  EXPECT_FALSE(i2p::util::IsReservedPort(uint16_t(port)));
}

TEST_F(RouterContextTest, AddressesFromTheOptions) {
  // Depends on the machine that runs the test. The last part is skipped where a public IPv6
  // interface address exists, because the router would then rightly have an IPv6 address of its
  // own.
  const bool publicV6 = !i2p::util::GetPublicIPv6InterfaceAddress().is_unspecified();
  struct Case {
    std::vector<std::string> args;
    std::string conf;
    bool ntcp2V4, ntcp2Published, ssu2V4, ssu2Published;
    std::string host4;  // of the published addresses
    int ntcp2Port, ssu2Port;  // unpublished addresses carry no port on the wire
  } cases[] = {
      {{"--port=12345"}, "", true, true, true, true, "127.0.0.1", 12345, 12345},
      {{"--port=12345", "--ntcp2.port=23456", "--ssu2.port=23457"}, "", true, true, true, true, "127.0.0.1", 23456, 23457},
      {{"--port=12345", "--ntcp2.proxy=socks://127.0.0.1:1"}, "", true, false, true, true, "127.0.0.1", 0, 12345},
      {{"--port=12345", "--ntcp2.published=false", "--ssu2.published=false"}, "", true, false, true, false, "", 0, 0},
      {{"--port=12345", "--ssu2.enabled=false"}, "", true, true, false, false, "127.0.0.1", 12345, 0},
      {{"--port=12345", "--ntcp2.enabled=false"}, "", false, false, true, true, "127.0.0.1", 0, 12345},
      // nat (on by default): address4 is ignored and host is used; with nat off address4 counts
      {{"--port=12345", "--address4=127.0.0.2", "--host=127.0.0.3"}, "", true, true, true, true, "127.0.0.3", 12345, 12345},
      {{"--port=12345", "--address4=127.0.0.2", "--host=127.0.0.3"}, "nat = false", true, true, true, true, "127.0.0.2", 12345, 12345},
  };
  for (const auto& c : cases) {
    // The first option is the same in all rows, so the last one and the configuration lines tell
    // the cases apart.
    SCOPED_TRACE(c.args.back() + " " + c.conf);
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    Options(c.args, c.conf);
    auto ctx = Start();
    auto& ri = ctx->GetRouterInfo();
    auto ntcp2 = ri.GetNTCP2V4Address();
    auto ssu2 = ri.GetSSU2V4Address();
    ASSERT_EQ(bool(ntcp2), c.ntcp2V4);
    ASSERT_EQ(bool(ssu2), c.ssu2V4);
    if (ntcp2) {
      EXPECT_EQ(ntcp2->published, c.ntcp2Published);
      EXPECT_EQ(ntcp2->port, c.ntcp2Port);
      if (c.ntcp2Published) {
        EXPECT_EQ(ntcp2->host.to_string(), c.host4);
      }
    }
    if (ssu2) {
      EXPECT_EQ(ssu2->published, c.ssu2Published);
      EXPECT_EQ(ssu2->port, c.ssu2Port);
      if (c.ssu2Published) {
        EXPECT_EQ(ssu2->host.to_string(), c.host4);
      }
    }
    // A transport that is switched off gets no key file, so the presence of the file follows the
    // presence of the address.
    EXPECT_EQ(i2p::fs::Exists(File(i2p::NTCP2_KEYS)), c.ntcp2V4);
    EXPECT_EQ(i2p::fs::Exists(File(i2p::SSU2_KEYS)), c.ssu2V4);
    EXPECT_EQ(ri.GetProperty("netId"), "2");
    EXPECT_EQ(ri.GetProperty("caps"), "L");
  }
  // IPv4 and IPv6 without publishing: one NTCP2 address for both families
  std::filesystem::remove_all(m_Dir);
  std::filesystem::create_directories(m_Dir);
  Options({"--ipv6", "--ntcp2.published=false", "--ssu2.published=false"});
  auto ctx = Start();
  auto v4 = ctx->GetRouterInfo().GetNTCP2V4Address();
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->caps & RouterInfo::eV4);
  EXPECT_TRUE(v4->caps & RouterInfo::eV6);
  auto v6 = ctx->GetRouterInfo().GetNTCP2V6Address();
  // A lookup by IPv6 may find nothing or find the shared address; what it must not find is a
  // second NTCP2 address.
  EXPECT_TRUE(!v6 || v6 == v4);
  if (!publicV6) {
    // without a public IPv6 interface address no address of its own is added
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    Options({"--ipv6"});
    auto ctx6 = Start();
    auto n6 = ctx6->GetRouterInfo().GetNTCP2V6Address();
    EXPECT_TRUE(!n6 || n6 == ctx6->GetRouterInfo().GetNTCP2V4Address());
    auto s6 = ctx6->GetRouterInfo().GetSSU2V6Address();
    EXPECT_TRUE(!s6 || s6 == ctx6->GetRouterInfo().GetSSU2V4Address());
  }
}

// The values sit on both sides of each step: up to 128 no bandwidth bit, 129 to 256 the high bit,
// 257 to 2048 the extra bit, and from 2049 both. The limit is the number given, not the top of its
// class: 129 stays 129.
TEST_F(RouterContextTest, BandwidthTable) {
  auto ctx = Start();
  const uint8_t high = RouterInfo::eHighBandwidth, extra = RouterInfo::eExtraBandwidth;
  struct Case {
    int value;
    uint8_t bits;
    uint64_t limit;
    const char* caps;
  } values[] = {
      {12, 0, 12, "L"},    {13, 0, 13, "L"},         {48, 0, 48, "L"},          {49, 0, 49, "L"},
      {64, 0, 64, "L"},    {65, 0, 65, "L"},         {128, 0, 128, "L"},        {129, high, 129, "O"},
      {256, high, 256, "O"}, {257, extra, 257, "P"}, {2048, extra, 2048, "P"}, {2049, high | extra, 2049, "X"},
  };
  for (const auto& c : values) {
    LogCapture log("info");
    ctx->SetBandwidth(c.value);
    // Masked to the two bandwidth bits, so that other capabilities of the record don't enter the
    // comparison.
    EXPECT_EQ(ctx->GetRouterInfo().GetCaps() & (high | extra), c.bits) << c.value;
    EXPECT_EQ(ctx->GetBandwidthLimit(), c.limit) << c.value;
    EXPECT_EQ(ctx->GetRouterInfo().GetProperty("caps"), c.caps) << c.value;
    EXPECT_EQ(log.Count("RouterContext: Set bandwidth " + std::to_string(c.value) + ". kb/s"), 1);
  }
  struct Letter {
    char letter;
    uint8_t bits;
    uint64_t limit;
  } letters[] = {{'K', 0, 12},         {'L', 0, 48},         {'M', 0, 64},
                 {'N', 0, 128},        {'O', high, 256},     {'P', extra, 2048},
                 {'X', high | extra, 1000000}, {'Q', 0, 48}, {'k', 0, 48}};
  // Setting by letter takes the limit from the class instead of a number. A letter outside the
  // table is treated like L, with 48; lower case counts as unknown, so 'k' gives 48 where 'K'
  // gives 12.
  for (const auto& c : letters) {
    ctx->SetBandwidthCap(c.letter);
    EXPECT_EQ(ctx->GetRouterInfo().GetCaps() & (high | extra), c.bits) << c.letter;
    EXPECT_EQ(ctx->GetBandwidthLimit(), c.limit) << c.letter;
  }
  // the record on disk follows
  ctx->SetBandwidthCap('X');
  RouterInfo saved(File(i2p::ROUTER_INFO));
  EXPECT_TRUE(saved.IsHighBandwidth());
  EXPECT_TRUE(saved.IsExtraBandwidth());
}

TEST_F(RouterContextTest, ShareRatioTable) {
  // Never initialised: the ratio and the limits are plain arithmetic and need no keys or files.
  RouterContext ctx;
  ctx.SetBandwidth(1000);
  struct Case {
    int in, out;
    uint64_t transit;
  } cases[] = {{-5, 0, 0}, {0, 0, 0}, {1, 1, 10}, {50, 50, 500}, {99, 99, 990}, {100, 100, 1000}, {150, 100, 1000}};
  // The ratio is clamped to 0..100 and then applied as a percentage of the bandwidth. With 1000
  // set, 99 gives 990, while 150 is cut to 100 and gives 1000, so transit never exceeds the total.
  for (const auto& c : cases) {
    ctx.SetShareRatio(c.in);
    EXPECT_EQ(ctx.GetShareRatio(), c.out) << c.in;
    EXPECT_EQ(ctx.GetTransitBandwidthLimit(), c.transit) << c.in;
  }
}

// An SSU2 address offers itself as introducer only while the router is not a floodfill. The test
// goes into floodfill mode and back, and uses the record's timestamp to tell a rebuild from a call
// without effect.
TEST_F(RouterContextTest, FloodfillRebuildsOnceAndFollowsTheIntroducerRule) {
  auto ctx = Start();
  ctx->ChangeNetworkStatusV4(i2p::eRouterStatusOK);
  // Held across the later calls on purpose of the checks: SetFloodfill changes the capabilities of
  // this same address object, so the new bits are read through the old pointer.
  auto ssu2 = ctx->GetRouterInfo().GetSSU2V4Address();
  ASSERT_TRUE(ssu2 && ssu2->published);
  EXPECT_TRUE(ssu2->caps & RouterInfo::eSSUIntroducer);
  Tick();
  ctx->SetFloodfill(true);
  const uint64_t t = RecordTime(*ctx);
  // The clock is in microseconds and the record in milliseconds. Equality shows that the record
  // was built after the Tick.
  EXPECT_EQ(t, s_Now / 1000);
  EXPECT_TRUE(ctx->IsFloodfill());
  EXPECT_TRUE(ctx->GetRouterInfo().IsFloodfill());
  EXPECT_FALSE(ssu2->caps & RouterInfo::eSSUIntroducer);
  Tick();
  ctx->SetFloodfill(true);  // unchanged: no rebuild
  EXPECT_EQ(RecordTime(*ctx), t);
  // Planted by hand, so that its absence after SetFloodfill(false) proves that leaving floodfill
  // mode removes it.
  ctx->GetRouterInfo().SetProperty(i2p::ROUTER_INFO_PROPERTY_ROUTERS, "5");
  ctx->SetFloodfill(false);
  EXPECT_TRUE(ssu2->caps & RouterInfo::eSSUIntroducer);
  EXPECT_EQ(ctx->GetRouterInfo().GetProperty(i2p::ROUTER_INFO_PROPERTY_ROUTERS), "");
  EXPECT_FALSE(ctx->GetRouterInfo().IsFloodfill());
}

TEST_F(RouterContextTest, FamilyWithoutKeyIsRemoved) {
  auto ctx = Start();
  // Stands for properties left from an earlier configuration. The data directory holds no key for
  // the family "nokey", so SetFamily can't sign and must clear both the name and the old
  // signature.
  ctx->GetRouterInfo().SetProperty("family", "old");
  ctx->GetRouterInfo().SetProperty("family.sig", "xx");
  ctx->SetFamily("nokey");
  EXPECT_EQ(ctx->GetFamily(), "");
  EXPECT_EQ(ctx->GetRouterInfo().GetProperty("family.sig"), "");
}

// Each row starts from a new router with status Unknown. OK and Firewalled rebuild the record;
// Proxy, Stan and Mesh change capability bits without a rebuild. A firewalled floodfill without
// IPv6 also loses its floodfill bit, though SetFloodfill(true) was called.
TEST_F(RouterContextTest, StatusV4Table) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool floodfill;
    i2p::RouterStatus status;
    bool reachable, unreachable, floodfillBit;
    bool ssu2Published, introducer;
  } cases[] = {
      {"OK", {}, false, i2p::eRouterStatusOK, true, false, false, true, true},
      {"OK floodfill", {}, true, i2p::eRouterStatusOK, true, false, true, true, false},
      {"Firewalled", {}, false, i2p::eRouterStatusFirewalled, false, true, false, false, false},
      {"Firewalled floodfill without IPv6", {}, true, i2p::eRouterStatusFirewalled, false, true, false, false, false},
      {"Proxy", {}, false, i2p::eRouterStatusProxy, false, true, false, true, true},
      {"Stan", {}, false, i2p::eRouterStatusStan, false, true, false, true, true},
      {"Mesh", {}, false, i2p::eRouterStatusMesh, true, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(m_Dir);
    std::filesystem::create_directories(m_Dir);
    Options(c.args);
    auto ctx = Start();
    ctx->SetFloodfill(c.floodfill);
    ctx->SetTesting(true);
    // Set during a test, then kept when testing ends and cleared when the next test begins, so the
    // result of a finished test can still be read.
    ctx->SetError(i2p::eRouterErrorClockSkew);
    ctx->SetTesting(false);
    EXPECT_EQ(ctx->GetError(), i2p::eRouterErrorClockSkew);  // only a test start clears it
    ctx->SetTesting(true);
    EXPECT_EQ(ctx->GetError(), i2p::eRouterErrorNone);
    Tick();
    // Read after the Tick, but still the time of the last rebuild, as moving the clock alone
    // changes nothing in the record.
    const uint64_t before = RecordTime(*ctx);
    LogCapture log("info");
    ctx->ChangeNetworkStatusV4(c.status);
    EXPECT_EQ(log.Count(std::string("Router: network status v4 changed Unknown -> ") +
                        i2p::GetRouterStatusName(c.status)),
              1);
    EXPECT_FALSE(ctx->GetTesting());
    EXPECT_EQ(ctx->GetStatus(), c.status);
    const uint8_t caps = ctx->GetRouterInfo().GetCaps();
    EXPECT_EQ(bool(caps & RouterInfo::eReachable), c.reachable);
    EXPECT_EQ(bool(caps & RouterInfo::eUnreachable), c.unreachable);
    EXPECT_EQ(bool(caps & RouterInfo::eFloodfill), c.floodfillBit);
    auto ssu2 = ctx->GetRouterInfo().GetSSU2V4Address();
    ASSERT_TRUE(ssu2);
    EXPECT_EQ(ssu2->published, c.ssu2Published);
    EXPECT_EQ(bool(ssu2->caps & RouterInfo::eSSUIntroducer), c.introducer && !c.floodfill);
    EXPECT_TRUE(ssu2->ssu->introducers.empty());
    // The two statuses that alter how the addresses are published. For the others the timestamp
    // must be the same as before.
    const bool rebuilt = c.status == i2p::eRouterStatusOK || c.status == i2p::eRouterStatusFirewalled;
    EXPECT_EQ(RecordTime(*ctx) != before, rebuilt);
    if (c.status == i2p::eRouterStatusOK) {
      EXPECT_TRUE(ctx->GetRouterInfo().GetNTCP2V4Address()->published);
      EXPECT_TRUE(ctx->GetRouterInfo().GetReachableTransports() & RouterInfo::eSSU2V4);
    }
    // the same status again: testing cleared, no line, nothing else
    ctx->SetTesting(true);
    Tick();
    const uint64_t again = RecordTime(*ctx);
    ctx->ChangeNetworkStatusV4(c.status);
    EXPECT_FALSE(ctx->GetTesting());
    EXPECT_EQ(RecordTime(*ctx), again);
    // The capture has been open since before the first change, so a count of 1 means that the
    // repeated status added no line.
    EXPECT_EQ(log.Count("Router: network status v4 changed"), 1);
  }
}

TEST_F(RouterContextTest, StatusV6OnlyChangesTheFieldExceptOkAndFirewalled) {
  auto ctx = Start();
  const uint8_t caps = ctx->GetRouterInfo().GetCaps();
  // Unknown comes last, so that it too is a change from the status before it and not a repeat of
  // the initial one.
  for (auto s : {i2p::eRouterStatusProxy, i2p::eRouterStatusMesh, i2p::eRouterStatusStan, i2p::eRouterStatusUnknown}) {
    ctx->SetTestingV6(true);
    ctx->ChangeNetworkStatusV6(s);
    EXPECT_EQ(ctx->GetStatusV6(), s);
    EXPECT_FALSE(ctx->GetTestingV6());
    EXPECT_EQ(ctx->GetRouterInfo().GetCaps(), caps);
  }
  // The IPv4 status has a field of its own, and none of the IPv6 changes may reach it.
  EXPECT_EQ(ctx->GetStatus(), i2p::eRouterStatusUnknown);
  // IPv6 firewalled on a router that has IPv4 transports leaves the caps to IPv4
  ctx->ChangeNetworkStatusV6(i2p::eRouterStatusFirewalled);
  EXPECT_FALSE(ctx->GetRouterInfo().GetCaps() & RouterInfo::eUnreachable);
}

// Accepts 1280 to 1500 inclusive and ignores anything else. The rows build on each other: 1279 and
// 1501 leave the initial value, 1500 is then set, and the IPv6 call with 1400 as well as 0 and -1
// leave that 1500 standing.
TEST_F(RouterContextTest, MTUTable) {
  auto ctx = Start();
  auto ssu2 = ctx->GetRouterInfo().GetSSU2V4Address();
  ASSERT_TRUE(ssu2 && ssu2->ssu);
  const int initial = ssu2->ssu->mtu;
  struct Case {
    int mtu;
    bool v4;
    int expected;
  } cases[] = {{1279, true, initial}, {1501, true, initial}, {1280, true, 1280}, {1500, true, 1500},
               {1400, false, 1500}, {0, true, 1500}, {-1, true, 1500}, {1420, true, 1420}};
  for (const auto& c : cases) {
    Tick();
    const uint64_t before = RecordTime(*ctx);
    ctx->SetMTU(c.mtu, c.v4);
    EXPECT_EQ(ssu2->ssu->mtu, c.expected) << c.mtu;
    EXPECT_EQ(RecordTime(*ctx), before) << "no rebuild";
  }
}

// An update rebuilds the record only if it changes something or if the last rebuild is more than
// 1800 seconds old. Each step moves the clock first, so that a rebuild is visible in the
// timestamp.
TEST_F(RouterContextTest, PortAndAddressUpdates) {
  Options({"--port=12345"});
  auto ctx = Start();
  Tick();
  uint64_t before = RecordTime(*ctx);
  ctx->UpdatePort(12345);  // every address has it
  EXPECT_EQ(RecordTime(*ctx), before);
  ctx->UpdatePort(23456);
  EXPECT_NE(RecordTime(*ctx), before);
  for (auto& a : *ctx->GetRouterInfo().GetAddresses())
    if (a) {
      EXPECT_EQ(a->port, 23456);
    }

  const auto host = boost::asio::ip::make_address("127.0.0.1");
  Tick();
  before = RecordTime(*ctx);
  ctx->UpdateAddress(host);  // already in place, rebuilt a second ago
  EXPECT_EQ(RecordTime(*ctx), before);
  // 1801 seconds in microseconds, just past the limit. The same call with the same host had no
  // effect a moment ago, so age alone causes this rebuild.
  s_Now += 1801ULL * 1000000;
  ctx->UpdateAddress(host);  // the last rebuild is 1801 s old
  EXPECT_NE(RecordTime(*ctx), before);
  Tick();
  before = RecordTime(*ctx);
  ctx->UpdateAddress(boost::asio::ip::make_address("127.0.0.9"));
  EXPECT_NE(RecordTime(*ctx), before);
  EXPECT_EQ(ctx->GetRouterInfo().GetNTCP2V4Address()->host.to_string(), "127.0.0.9");
  EXPECT_EQ(ctx->GetRouterInfo().GetSSU2V4Address()->host.to_string(), "127.0.0.9");
  // refresh rule
  Tick();
  before = RecordTime(*ctx);
  // Exactly 1800 seconds is not yet enough; the limit has to be exceeded, as the call with 1801
  // shows. The argument is in seconds, and the new timestamp comes from the clock moved by the
  // Tick.
  ctx->UpdateTimestamp(ctx->GetLastUpdateTime() + 1800);
  EXPECT_EQ(RecordTime(*ctx), before);
  ctx->UpdateTimestamp(ctx->GetLastUpdateTime() + 1801);
  EXPECT_NE(RecordTime(*ctx), before);
}

TEST_F(RouterContextTest, PublishSSU2AddressWithPortZeroTakesARandomPort) {
  Options({"--ntcp2.enabled=false", "--ssu2.published=false"});
  auto ctx = Start();
  // Makes sure that the address has no port, so that the one seen after publishing must have been
  // drawn by PublishSSU2Address.
  ctx->UpdatePort(0);
  auto ssu2 = ctx->GetRouterInfo().GetSSU2V4Address();
  ASSERT_TRUE(ssu2);
  EXPECT_EQ(ssu2->port, 0);
  ctx->PublishSSU2Address(0, true, true, false, 2);
  EXPECT_GE(ssu2->port, 9111);
  EXPECT_LE(ssu2->port, 30776);
  EXPECT_FALSE(i2p::util::IsReservedPort(uint16_t(ssu2->port)));
  EXPECT_TRUE(ssu2->published);
  EXPECT_TRUE(ssu2->caps & RouterInfo::eSSUTesting);
  EXPECT_TRUE(ssu2->caps & RouterInfo::eSSUIntroducer);
  EXPECT_EQ(ssu2->pqLevel, 2);
  // Withdraws the same address, now with its real port. The testing and introducer bits must go
  // with the published flag, as a peer can't use either on an address without a host and port.
  ctx->PublishSSU2Address(ssu2->port, false, true, false, 2);
  EXPECT_FALSE(ssu2->published);
  EXPECT_FALSE(ssu2->caps & (RouterInfo::eSSUTesting | RouterInfo::eSSUIntroducer));
}

// Four threads make 20 updates each, 80 in all, on one context and one file. After the last update
// the file must equal the buffer in memory, so neither a mix of two records nor an older one may
// remain.
TEST_F(RouterContextTest, TwoThreadsSavingLeaveTheNewestRecordOnDisk) {
  auto ctx = Start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&]() {
      for (int i = 0; i < 20; i++) ctx->UpdateRouterInfo();
    });
  for (auto& t : threads) t.join();
  ctx->UpdateRouterInfo();
  auto buffer = ctx->CopyRouterInfoBuffer();
  ASSERT_TRUE(buffer);
  auto onDisk = ReadBytes(File(i2p::ROUTER_INFO));
  // Compared before the content, as the length of the memcmp is taken from the file: an empty file
  // would otherwise match anything.
  ASSERT_EQ(onDisk.size(), buffer->GetBufferLen());
  EXPECT_EQ(0, std::memcmp(onDisk.data(), buffer->data(), onDisk.size()));
}

// High half of the byte first, so 0xa1 becomes "a1", the order FromHex reads back.
std::string ToHex(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; i++) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

// Takes two digits at a time, "a1b2" giving 0xa1 and 0xb2. A single digit left at the end is
// dropped, and std::stoi throws on a pair that doesn't start with a hex digit.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The independent encryption of a build request record: record bytes, final h and ck.
struct OracleRecord {
  std::vector<uint8_t> record, h, ck;
};
// Runs a Python script that implements the encryption apart from the library, so a mistake common
// to the library's two directions can't hide. The script gets key and clear text as hex and prints
// three hex lines. If it can't run or prints anything else, the vectors stay empty, which is why
// callers check a size before they compare memory.
OracleRecord EncryptWithOracle(const uint8_t* hopStaticKey, const std::vector<uint8_t>& clear) {
  const std::string cmd = std::string("/usr/bin/python3 ") + ZORV_SOURCE_DIR +
                          "/tests/libzorv/tunnel/tunnel_build_record_oracle.py " + ToHex(hopStaticKey, 32) + " " +
                          ToHex(clear.data(), clear.size());
  OracleRecord r;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  std::string out;
  char buf[4096];
  // Reads until end of file, as the output of a pipe may arrive in pieces; only then is the
  // process closed.
  for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) out.append(buf, n);
  pclose(f);
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(out.substr(pos, nl - pos));
  if (lines.size() != 3) return r;
  r.record = FromHex(lines[0]);
  r.h = FromHex(lines[1]);
  r.ck = FromHex(lines[2]);
  return r;
}

TEST_F(RouterContextTest, BuildRecordsFromAnIndependentEncryptionDecrypt) {
  auto ctx = Start();
  const uint8_t* hopKey = ctx->GetIdentity()->GetEncryptionPublicKey();
  std::mt19937 gen(11);
  // The two record types differ in size and in the method that opens them. The member pointer lets
  // both go through the same steps.
  struct Case {
    const char* name;
    size_t size;
    bool (RouterContext::*decrypt)(const uint8_t*, uint8_t*, i2p::crypto::NoiseSymmetricState&) const;
  } cases[] = {{"short record", i2p::SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE, &RouterContext::DecryptTunnelShortRequestRecord},
               {"long record", i2p::ECIES_BUILD_REQUEST_RECORD_CLEAR_TEXT_SIZE, &RouterContext::DecryptTunnelBuildRecord}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> clear(c.size);
    for (auto& b : clear) b = uint8_t(gen());
    auto oracle = EncryptWithOracle(hopKey, clear);
    // Ephemeral public key of 32 bytes, then the clear text at its own length, then the 16-byte
    // tag. This also stops the test when the script gave no result.
    ASSERT_EQ(oracle.record.size(), 32 + c.size + 16);
    std::vector<uint8_t> out(c.size);
    i2p::crypto::NoiseSymmetricState state;
    ASSERT_TRUE(((*ctx).*c.decrypt)(oracle.record.data(), out.data(), state));
    EXPECT_EQ(out, clear);
    // the reply keys come from the state after the record
    EXPECT_EQ(0, std::memcmp(state.m_H, oracle.h.data(), 32));
    EXPECT_EQ(0, std::memcmp(state.m_CK, oracle.ck.data(), 32));

    // a corrupted tag, then the same record intact: each starts from the initial state
    auto broken = oracle.record;
    // The last byte belongs to the tag, so a one-bit change there must make authentication fail
    // although key and ciphertext are intact.
    broken.back() ^= 1;
    {
      LogCapture log("warn");
      i2p::crypto::NoiseSymmetricState brokenState;
      EXPECT_FALSE(((*ctx).*c.decrypt)(broken.data(), out.data(), brokenState));
      EXPECT_EQ(log.Count("Router: Tunnel record AEAD decryption failed"), 1);
    }
    i2p::crypto::NoiseSymmetricState again;
    ASSERT_TRUE(((*ctx).*c.decrypt)(oracle.record.data(), out.data(), again));
    EXPECT_EQ(out, clear);
    EXPECT_EQ(0, std::memcmp(again.m_H, oracle.h.data(), 32));

    // an ephemeral key with the top bit of its last byte set is refused
    auto badKey = oracle.record;
    // Byte 31 is the most significant one of a little-endian X25519 key, and its top bit isn't
    // part of the coordinate. The key must be refused before any decryption, hence the different
    // log line.
    badKey[31] |= 0x80;
    {
      LogCapture log("warn");
      i2p::crypto::NoiseSymmetricState badState;
      EXPECT_FALSE(((*ctx).*c.decrypt)(badKey.data(), out.data(), badState));
      EXPECT_EQ(log.Count("Router: Incorrect ephemeral public key"), 1);
    }
  }
}

// Each caller keeps the state of its own record: a second record decrypted before the first
// one's reply keys are derived leaves the first state as it was.
TEST_F(RouterContextTest, BuildRecordStatesArePerCall) {
  auto ctx = Start();
  const uint8_t* hopKey = ctx->GetIdentity()->GetEncryptionPublicKey();
  // Different fill bytes make the two records and their states differ, so a mix-up of the two
  // can't pass.
  std::vector<uint8_t> clearA(i2p::SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE, 0xA1), clearB(clearA.size(), 0xB2);
  auto a = EncryptWithOracle(hopKey, clearA);
  auto b = EncryptWithOracle(hopKey, clearB);
  // An oracle run that failed leaves h empty; the comparisons below would then read past its end.
  ASSERT_EQ(a.h.size(), 32u);
  ASSERT_EQ(b.h.size(), 32u);
  std::vector<uint8_t> out(clearA.size());
  i2p::crypto::NoiseSymmetricState stateA, stateB;
  ASSERT_TRUE(ctx->DecryptTunnelShortRequestRecord(a.record.data(), out.data(), stateA));
  ASSERT_TRUE(ctx->DecryptTunnelShortRequestRecord(b.record.data(), out.data(), stateB));
  // The output buffer is shared by both calls and holds the second record by now. The first call
  // is judged by its state.
  EXPECT_EQ(out, clearB);
  EXPECT_EQ(0, std::memcmp(stateA.m_H, a.h.data(), 32));
  EXPECT_EQ(0, std::memcmp(stateA.m_CK, a.ck.data(), 32));
  EXPECT_EQ(0, std::memcmp(stateB.m_H, b.h.data(), 32));
  EXPECT_EQ(0, std::memcmp(stateB.m_CK, b.ck.data(), 32));
}

// Eight threads decrypt records at once, as transit build requests of several peers may be
// handled at the same time: every record opens to its own clear text and state.
TEST_F(RouterContextTest, BuildRecordsDecryptOnEightThreadsAtOnce) {
  auto ctx = Start();
  const uint8_t* hopKey = ctx->GetIdentity()->GetEncryptionPublicKey();
  // 8 x 160 = 1280 records, all encrypted before the threads start so that only decryption runs in
  // parallel.
  constexpr int kThreads = 8, kRecords = 160;
  struct Record {
    std::vector<uint8_t> encrypted, clear;
    uint8_t h[32];
  };
  // Noise N to the router's key: ephemeral key, then the clear text sealed under h.
  std::vector<Record> records(kThreads * kRecords);
  std::mt19937 gen(5);
  for (auto& r : records) {
    r.clear.resize(i2p::SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE);
    for (auto& b : r.clear) b = uint8_t(gen());
    i2p::crypto::X25519Keys e;
    e.GenerateKeys();
    i2p::crypto::NoiseSymmetricState st;
    // Begins the hash and chaining key with the router's public key, as the decrypting side does.
    // From here both sides must mix in the same values in the same order, or the tag won't verify.
    i2p::crypto::InitNoiseNState(st, hopKey);
    st.MixHash(e.GetPublicKey(), 32);
    uint8_t shared[32];
    ASSERT_TRUE(e.Agree(hopKey, shared));
    st.MixKey(shared);
    r.encrypted.resize(32 + r.clear.size() + 16);
    std::memcpy(r.encrypted.data(), e.GetPublicKey(), 32);
    const uint8_t nonce[12] = {};
    // The current h goes in as associated data, which ties the ciphertext to the ephemeral key
    // mixed in before. Sealing therefore has to come before the next MixHash changes h.
    ASSERT_TRUE(i2p::crypto::AEADChaCha20Poly1305(r.clear.data(), r.clear.size(), st.m_H, 32, st.GetK(), nonce,
                                                  r.encrypted.data() + 32, r.clear.size() + 16, true));
    // Mixing in the ciphertext with its tag gives the h that decryption must arrive at; it is
    // saved for the comparison in the threads.
    st.MixHash(r.encrypted.data() + 32, r.clear.size() + 16);
    std::memcpy(r.h, st.m_H, 32);
  }
  std::atomic<int> opened{0}, ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      // A starting gate: each thread reports itself and waits for all eight, so that the
      // decryptions overlap even if threads take a while to start.
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      std::vector<uint8_t> out(i2p::SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE);
      for (int i = 0; i < kRecords; i++) {
        // Each thread has its own block of 160 records: thread 2 at i = 5 takes number 325. No
        // record is opened twice, so the final count can reach the total only if every single one
        // succeeded.
        const auto& r = records[size_t(t * kRecords + i)];
        i2p::crypto::NoiseSymmetricState st;
        // A record counts only if it opens, gives its own clear text and ends in its own h. The
        // last two would show data from another thread's call, which a successful return alone
        // doesn't rule out.
        if (ctx->DecryptTunnelShortRequestRecord(r.encrypted.data(), out.data(), st) && out == r.clear &&
            !std::memcmp(st.m_H, r.h, 32))
          opened++;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), kThreads * kRecords);
}

}  // namespace
