// The client-services manager: its registry of local destinations, the shared local
// destination and the resolution of addresses through the address book.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClientContext.h"
#include "data/Blinding.h"
#include "destination/DestinationTestUtil.h"
#include "streaming/Streaming.h"
#include "util/Config.h"
#include "util/FS.h"
#include "tunnels/I2PService.h"
#include "util/LogCapture.h"

namespace {

using i2p::client::Address;
using i2p::client::ClientServices;
using i2p::data::IdentHash;

// A manager of its own on a data directory of its own, with destinations whose tunnel pools
// never reach the tunnels manager.
class ClientServicesTest : public testing::Test {
 protected:
  // The option functions keep their state outside the fixture, so each test builds the table
  // again, reads a command line of its own and commits it before its body runs. The first argument
  // stands in the program's name position, and the options follow it. The tests read keys and
  // start services only after the commit.
  void SetUp() override {
    i2p::config::BuildOptionTable();
    // the proxies on ports of their own, never the shared defaults; the SAM bridge's fixed
    // ports are left to the SAM tests
    std::vector<char*> argv{const_cast<char*>("test"), const_cast<char*>("--httpproxy.port=0"),
                            const_cast<char*>("--socksproxy.port=0"), const_cast<char*>("--sam.enabled=false")};
    i2p::config::ReadCommandLine(int(argv.size()), argv.data());
    i2p::config::CommitOptions();
  }
  // This also runs when an ASSERT has left the test early. Tests that stop the manager themselves
  // come here a second time, so a repeated Stop on emptied registries has to do no harm.
  void TearDown() override { services.Stop(); }

  // Members are destroyed in reverse order of declaration: the manager first, then the data
  // directory, then the net with its loop. A destination that the manager holds on net.io
  // therefore goes before the loop it runs on.
  desttest::Net net;
  desttest::ScopedDataDir dir;
  ClientServices services;
};

// Both calls pass the same keys, and the manager looks them up by identity hash. The second call
// must therefore hand back the running object instead of a second destination with the same
// address.
TEST_F(ClientServicesTest, KeysRegisteredOnceAndTheRunningDestinationReturnedAgain) {
  const auto keys = desttest::NewDestinationKeys();
  auto first = services.CreateNewLocalDestination(keys, false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::dynamic_pointer_cast<i2p::client::RunnableClientDestination>(first)->IsRunning());
  EXPECT_EQ(services.FindLocalDestination(keys.GetPublic()->GetIdentHash()), first);

  // The capture begins before the second call, so the line that call logs cannot be missed. The
  // level is warn because the notice about an existing destination has to show there.
  LogCapture log("warn");
  auto second = services.CreateNewLocalDestination(keys, true);
  EXPECT_EQ(second, first);
  const std::string b32 = keys.GetPublic()->GetIdentHash().ToBase32() + ".b32.i2p";
  EXPECT_TRUE(log.WaitFor("Clients: Local destination " + b32 + " exists"));
  EXPECT_EQ(services.GetLocalDestinations().size(), 1u);

  // The test still holds the object through first, so the running flag can be read after the
  // removal. This shows that deletion stops the destination as well as taking it out of the
  // registry.
  services.DeleteLocalDestination(first);
  EXPECT_FALSE(services.FindLocalDestination(keys.GetPublic()->GetIdentHash()));
  EXPECT_FALSE(std::dynamic_pointer_cast<i2p::client::RunnableClientDestination>(first)->IsRunning());
  services.DeleteLocalDestination(nullptr);  // nothing to do
}

// The stop of a destination on its own thread ends its streams; a reader told so that
// closes its stream (as an announce over the stream does) posts work that lands behind the
// stop's last marker on the loop. That work still runs, and lets the destination go: left on
// the loop, which the destination owns, it would hold the destination for good.
TEST_F(ClientServicesTest, WorkPostedWhileAThreadedDestinationStopsStillRunsAndFreesIt) {
  auto d = services.CreateNewLocalDestination();
  ASSERT_TRUE(std::dynamic_pointer_cast<i2p::client::RunnableClientDestination>(d));
  auto streaming = d->GetStreamingDestination();
  ASSERT_TRUE(streaming);
  auto stream = streaming->CreateNewOutgoingStream(nullptr);
  ASSERT_TRUE(stream);
  // The loop belongs to the destination, so this reference is good only as long as the destination
  // lives. The handlers below use it only from work that the loop itself is running.
  auto& loop = d->GetService();
  // The receive handler posts the first hop, and each hop posts the next while the raised count is
  // below 5. The counts 1 to 4 post again and 5 does not, so exactly five hops of 100 ms run,
  // about half a second in all. The hops refer to locals of this test, so all of them must have
  // finished before the test returns.
  std::atomic<int> hops{0};
  // hops of 100 ms, each holding the stream: one of them is always under way when the thread ends
  std::function<void(std::shared_ptr<i2p::stream::Stream>)> hop = [&](std::shared_ptr<i2p::stream::Stream> s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (++hops < 5) boost::asio::post(loop, [&hop, s] { hop(s); });
  };
  boost::system::error_code told;
  uint8_t buf[16];
  // The handler keeps its own copy of the stream and passes it on to the hops, which is the kind
  // of ownership the test is about. The long timeout leaves the stop of the destination as the
  // event that ends the receive. The result goes to a plain variable written on the loop's thread,
  // so it may be read only once that thread has ended.
  stream->AsyncReceive(boost::asio::buffer(buf), [&told, &hop, &loop, s = stream](const boost::system::error_code& ec, size_t) {
    told = ec;
    boost::asio::post(loop, [&hop, s] { hop(s); });
  }, 3600);
  // Weak pointers watch both objects without keeping them alive. Once the local strong ones are
  // reset, only the registry, the loop's work and the objects' own links can hold them, so an
  // expired pointer proves that no queued handler was left behind.
  std::weak_ptr<i2p::client::ClientDestination> weakDest = d;
  std::weak_ptr<i2p::stream::Stream> weakStream = stream;
  stream.reset();
  streaming.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the receive is armed on the loop
  // The deletion has to wait for the destination's thread and for work that is still queued. The
  // count of hops is checked right after it with no further waiting, so an early return would show
  // as fewer than five.
  services.DeleteLocalDestination(d);
  d.reset();
  // The reader must be told of an end of stream. A timeout here would mean that the stop never
  // reached the pending receive.
  EXPECT_EQ(told, boost::asio::error::eof);
  EXPECT_EQ(hops.load(), 5);
  EXPECT_TRUE(weakStream.expired());
  EXPECT_TRUE(weakDest.expired());
}

// The three calls cover the forms that take the public flag and the two key types, one of them
// with a loop given by the caller. The types are read back from the identities, so swapped type
// arguments would show: b asks for 11 and 4, and both are checked.
TEST_F(ClientServicesTest, FreshDestinationsOfEachFormHaveTheirOwnKeysAndTypes) {
  auto a = services.CreateNewLocalDestination(false, 7, 0);
  auto b = services.CreateNewLocalDestination(true, 11, 4);
  auto onLoop = services.CreateNewLocalDestination(net.io, false, 7, 4);
  ASSERT_TRUE(a && b && onLoop);
  EXPECT_NE(a->GetIdentHash(), b->GetIdentHash());
  EXPECT_EQ(a->GetIdentity()->GetSigningKeyType(), 7);
  EXPECT_EQ(b->GetIdentity()->GetSigningKeyType(), 11);
  EXPECT_EQ(b->GetIdentity()->GetCryptoKeyType(), 4);
  EXPECT_TRUE(b->IsPublic());
  EXPECT_FALSE(a->IsPublic());
  // the one on a given loop has no thread of its own
  EXPECT_FALSE(std::dynamic_pointer_cast<i2p::client::RunnableClientDestination>(onLoop));
  // Comparing the addresses proves that the very loop passed in is used, not another context like
  // it.
  EXPECT_EQ(&onLoop->GetService(), &net.io);
  auto all = services.GetLocalDestinations();
  EXPECT_EQ(all.size(), 3u);
  // The map is keyed by identity hash. A missing entry would be added here as a null pointer and
  // fail the comparison, so each of the three must be registered under its own hash.
  for (auto& d : {a, b, onLoop}) EXPECT_EQ(all[d->GetIdentHash()], d);
  net.io.stop();  // the loop's destination stops here, on the test thread
}

// Only the key of the registry entry is under test. The new hash is a made-up fill pattern that
// belongs to no identity, which shows that the lookup goes by the stored key and does not ask the
// destination for its own hash.
TEST_F(ClientServicesTest, RekeyMovesTheEntryToTheNewHashOnly) {
  auto d = services.CreateNewLocalDestination();
  const IdentHash oldHash = d->GetIdentHash();
  IdentHash newHash;
  newHash.Fill(0x5a);
  EXPECT_TRUE(services.RekeyLocalDestination(oldHash, newHash));
  EXPECT_FALSE(services.FindLocalDestination(oldHash));
  EXPECT_EQ(services.FindLocalDestination(newHash), d);
  EXPECT_FALSE(services.RekeyLocalDestination(oldHash, newHash));  // nothing under it any more
}

TEST_F(ClientServicesTest, StartMakesTheSharedDestinationAndStopEmptiesEverything) {
  EXPECT_FALSE(services.GetSharedLocalDestination());
  services.Start();
  auto shared = services.GetSharedLocalDestination();
  ASSERT_TRUE(shared);
  // The manager counts as one user of the shared destination from the moment it makes it. Stop
  // gives that use back, which is why the count is 0 further down.
  EXPECT_EQ(shared->GetUseCount(), 1);
  EXPECT_FALSE(shared->IsPublic());
  EXPECT_EQ(shared->GetNickname(), "SharedDest");
  EXPECT_EQ(shared->GetIdentity()->GetSigningKeyType(), 7);
  EXPECT_EQ(shared->GetIdentity()->GetCryptoKeyType(), 0);
  EXPECT_EQ(services.FindLocalDestination(shared->GetIdentHash()), shared);
  // A second, ordinary destination shows that Stop goes through the whole registry and not just
  // the shared entry. The test's own pointers keep both objects readable after the registry has
  // been emptied.
  auto other = services.CreateNewLocalDestination();

  services.Stop();
  EXPECT_FALSE(services.GetSharedLocalDestination());
  EXPECT_TRUE(services.GetLocalDestinations().empty());
  EXPECT_EQ(shared->GetUseCount(), 0);
  for (auto& d : {shared, other})
    EXPECT_FALSE(std::dynamic_pointer_cast<i2p::client::RunnableClientDestination>(d)->IsRunning());

  // a new start never reuses the old shared keys
  services.Start();
  ASSERT_TRUE(services.GetSharedLocalDestination());
  EXPECT_NE(services.GetSharedLocalDestination()->GetIdentHash(), shared->GetIdentHash());
}

TEST_F(ClientServicesTest, AddressesResolveFromB32NamesB33NamesAndFullDestinations) {
  const auto keys = desttest::NewDestinationKeys();
  const auto ident = keys.GetPublic();
  const IdentHash hash = ident->GetIdentHash();
  const std::string b32 = hash.ToBase32();
  const std::string b33 = i2p::data::BlindedPublicKey(ident).ToB33();
  // A 32-byte hash has 256 bits and takes 52 base32 characters at five bits each. A b33 name must
  // be longer, because both kinds carry the same suffix and the text before it has to tell them
  // apart. The case of 60 letters below is long enough for a blinded key but does not decode to
  // one.
  ASSERT_GT(b33.size(), 52u);
  struct Case {
    std::string name;
    int kind;  // -1: does not resolve
  };
  const std::vector<Case> cases = {
      {b32 + ".b32.i2p", Address::eAddressIndentHash},
      {b32 + ".b32.i2p:8080", Address::eAddressIndentHash},  // the text before the suffix counts
      {b33 + ".b32.i2p", Address::eAddressBlindedPublicKey},
      {ident->ToBase64(), Address::eAddressIndentHash},
      {std::string(60, 'a') + ".b32.i2p", -1},  // long, but no valid b33 key
      {".b32.i2p", -1},
      {"example.i2p", -1},  // no host names are kept yet
      {"not a destination", -1},
      {ident->ToBase64().substr(0, 100), -1},
      {"", -1},
  };
  // Only the address book is started. These names resolve without the shared destination or a
  // tunnel, so a full Start is not needed.
  services.GetAddressBook().Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name that does not resolve gives a null pointer, never an address object marked invalid.
    // Callers have to test the pointer before they read the type.
    auto addr = services.GetAddress(c.name);
    if (c.kind < 0) {
      EXPECT_FALSE(addr);
      continue;
    }
    ASSERT_TRUE(addr);
    EXPECT_EQ(int(addr->addressType), c.kind);
    if (c.kind == Address::eAddressIndentHash) {
      EXPECT_EQ(addr->identHash, hash);
      EXPECT_EQ(addr->ToBase32(), b32);
    } else {
      // A blinded address carries a key and not a hash, so it is checked through its text form and
      // by equality with an address parsed straight from the b33 text.
      EXPECT_EQ(addr->ToBase32(), b33);
      EXPECT_TRUE(*addr == Address(b33));
    }
  }
  // invalid addresses never equal each other
  EXPECT_FALSE(Address(std::string(60, 'a')) == Address(std::string(60, 'a')));
}

// ---------------------------------------------------------------------------------------
// Tunnel maps

struct CountingService : i2p::client::I2PService {
  using I2PService::I2PService;
  // The count goes up before the base class does its own stop, so the service still ends as a real
  // one would. A count of exactly 1 then tells a single stop from a forgotten or repeated one.
  void Stop() override {
    stops++;
    I2PService::Stop();
  }
  int stops = 0;
};

// All four services share one destination, so what is refused or accepted depends on the map key
// alone. A client key is the local endpoint; a server key is the destination's hash together with
// a port.
TEST_F(ClientServicesTest, TunnelMapsRefuseTakenKeysHandOutCopiesAndAreStoppedByStop) {
  auto destination = desttest::MakeDestination(net, desttest::NewDestinationKeys(), false);
  auto client1 = std::make_shared<CountingService>(destination);
  auto client2 = std::make_shared<CountingService>(destination);
  auto server = std::make_shared<CountingService>(destination);
  const boost::asio::ip::tcp::endpoint ep1(boost::asio::ip::make_address("127.0.0.1"), 4567);
  const boost::asio::ip::tcp::endpoint ep2(boost::asio::ip::make_address("127.0.0.2"), 4567);
  EXPECT_TRUE(services.AddClientTunnel(ep1, client1));
  EXPECT_FALSE(services.AddClientTunnel(ep1, client2));  // the endpoint is taken
  EXPECT_TRUE(services.AddClientTunnel(ep2, client2));
  EXPECT_FALSE(services.AddClientTunnel(ep2, nullptr));
  const ClientServices::ServerTunnelKey key{destination->GetIdentHash(), 80};
  EXPECT_TRUE(services.AddServerTunnel(key, server));
  EXPECT_FALSE(services.AddServerTunnel(key, client1));
  const auto otherServer = std::make_shared<CountingService>(destination);
  // This key is built from a copy of the hash bytes. It is refused like the first, so keys are
  // compared by content and not by object. The refusal leaves the service free, and the next call
  // registers it under port 81.
  EXPECT_FALSE(services.AddServerTunnel({IdentHash(destination->GetIdentHash().data()), 80}, otherServer));
  EXPECT_TRUE(services.AddServerTunnel({key.ident, 81}, otherServer));  // another port

  // The getter returns a copy. It is kept past Stop on purpose, so that its size can be checked
  // once the manager's own map is empty.
  const auto clients = services.GetClientTunnels();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients.at(ep1), client1);
  EXPECT_EQ(clients.at(ep2), client2);
  EXPECT_EQ(services.GetServerTunnels().at(key), server);
  EXPECT_EQ(services.GetServerTunnels().size(), 2u);

  LogCapture log("info");
  // Each service must be stopped exactly once here. The Stop in TearDown then finds empty maps and
  // cannot raise the counts.
  services.Stop();
  EXPECT_EQ(client1->stops, 1);
  EXPECT_EQ(client2->stops, 1);
  EXPECT_EQ(server->stops, 1);
  EXPECT_EQ(otherServer->stops, 1);
  EXPECT_TRUE(services.GetClientTunnels().empty());
  EXPECT_TRUE(services.GetServerTunnels().empty());
  EXPECT_EQ(clients.size(), 2u);  // a copy taken before is not changed under its reader
  const std::string text = log.Text();
  EXPECT_NE(text.find("Clients: Stopping I2P client tunnel on port 127.0.0.1:4567"), std::string::npos);
  EXPECT_NE(text.find("Clients: Stopping I2P client tunnel on port 127.0.0.2:4567"), std::string::npos);
  EXPECT_NE(text.find("Clients: Stopping I2P server tunnel"), std::string::npos);
  // tunnels first, destinations after them
  EXPECT_LT(text.find("Clients: Stopping I2P server tunnel"), text.find("Clients: Stopping Destinations"));
  net.io.stop();
}

// ---------------------------------------------------------------------------------------
// Key files

std::vector<std::string> FilesIn(const std::string& dir) {
  // Subdirectories are searched too, so a file written under a new directory is also noticed. Only
  // regular files count; an empty directory does not change the result.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) names.push_back(e.path().string());
  // Directory iteration has no fixed order. Without the sort, two listings of the same files could
  // compare as different.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  // A file that cannot be opened gives an empty vector, the same as an empty file does. Binary
  // mode keeps every byte as it is stored.
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The old content is cut off first, so a shorter case never keeps the tail of a longer one
  // written to the same path before it.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST_F(ClientServicesTest, TransientNamesGiveFreshKeysAndWriteNothing) {
  // The listing from before the calls is compared with the one after them. This catches a file of
  // any name, such as one made from "transient.dat" or in a new directory for
  // "transientkeys/a.dat". These names are chosen by their lower-case beginning alone.
  const auto before = FilesIn(dir.Path());
  std::set<IdentHash> seen;
  for (const char* name : {"transient", "transient-proxy", "transient.dat", "transientkeys/a.dat"}) {
    SCOPED_TRACE(name);
    LogCapture log("info");
    i2p::data::PrivateKeys keys;
    ASSERT_TRUE(services.LoadPrivateKeys(keys, name, 11, 4));
    ASSERT_TRUE(keys.GetPublic());
    EXPECT_EQ(keys.GetPublic()->GetSigningKeyType(), 11);
    EXPECT_EQ(keys.GetPublic()->GetCryptoKeyType(), 4);
    // The insertion reports true only for a hash not seen before. Four names must give four
    // addresses, even though they share the same beginning.
    EXPECT_TRUE(seen.insert(keys.GetPublic()->GetIdentHash()).second);
    EXPECT_TRUE(log.WaitFor("Clients: New transient keys address " + keys.GetPublic()->GetIdentHash().ToBase32() +
                            ".b32.i2p created"));
  }
  EXPECT_EQ(FilesIn(dir.Path()), before);
}

TEST_F(ClientServicesTest, AMissingKeyFileIsCreatedOwnerOnlyAndReloadedWithTheSameAddress) {
  // a name that only begins with "Transient" is a file name like any other
  for (const std::string name : {"client-keys.dat", "Transient.dat"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.Path() + "/" + name;
    i2p::data::PrivateKeys created;
    {
      // The capture sits in a block of its own, so it has ended before the second one is opened
      // for the reload.
      LogCapture log("info");
      ASSERT_TRUE(services.LoadPrivateKeys(created, name, 7, 4));
      EXPECT_TRUE(log.WaitFor("Clients: New private keys file " + path + " for " +
                              created.GetPublic()->GetIdentHash().ToBase32() + ".b32.i2p created"));
    }
    ASSERT_TRUE(std::filesystem::exists(path));
    // The permission bits must match exactly: read and write for the owner and nothing for group
    // or others, whatever the process's umask would have left.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto bytes = ReadAll(path);
    // The file is the plain key buffer with no header or padding, so its size equals the full
    // serialized length.
    EXPECT_EQ(bytes.size(), created.GetFullLen());

    LogCapture log("info");
    i2p::data::PrivateKeys loaded;
    // The call asks for 11 and 0, but the file holds keys made with 7 and 4. The stored keys win,
    // since another type would mean another address for the same file name.
    ASSERT_TRUE(services.LoadPrivateKeys(loaded, name, 11, 0));  // types of new keys only
    EXPECT_EQ(loaded.GetPublic()->GetIdentHash(), created.GetPublic()->GetIdentHash());
    EXPECT_EQ(loaded.GetPublic()->GetSigningKeyType(), 7);
    EXPECT_EQ(loaded.ToBase64(), created.ToBase64());
    EXPECT_TRUE(log.WaitFor("Clients: Local address " + created.GetPublic()->GetIdentHash().ToBase32() +
                            ".b32.i2p loaded"));
    // Loading must not write the file again. Equal bytes together with equal base64 text show that
    // both the file and the private parts came through unchanged.
    EXPECT_EQ(ReadAll(path), bytes);
  }
}

TEST_F(ClientServicesTest, AKeyFileThatDoesNotParseFailsAndIsLeftAsItWas) {
  const auto good = desttest::NewDestinationKeys();
  std::vector<uint8_t> full(good.GetFullLen());
  // The buffer is first made as large as the keys can need and then cut to the length that was
  // really written. The cut and damaged cases below are made from these valid bytes.
  full.resize(good.ToBuffer(full.data(), full.size()));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The identity begins with 384 bytes of key material and a 3-byte certificate header, with the
  // certificate length in bytes 385 and 386. A cut at 200 therefore ends inside the identity. A
  // cut at 400 gets past the header and lacks the rest of the private keys. Setting byte 386 to
  // 0xff announces a certificate far longer than the one that follows.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"a few bytes", {1, 2, 3}},
      {"cut in the private keys", std::vector<uint8_t>(full.begin(), full.begin() + 400)},
      {"cut in the identity", std::vector<uint8_t>(full.begin(), full.begin() + 200)},
      {"a certificate of another length", [&] {
         auto b = full;
         b[386] = 0xff;  // certificate length
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.Path() + "/bad.dat";
    WriteAll(path, c.bytes);
    LogCapture log("critical");
    i2p::data::PrivateKeys keys;
    EXPECT_FALSE(services.LoadPrivateKeys(keys, "bad.dat"));
    EXPECT_TRUE(log.WaitFor("Clients: Failed to load keyfile bad.dat"));
    // The user's file has to survive a failed load. Replacing it with new keys would silently give
    // the service another address.
    EXPECT_EQ(ReadAll(path), c.bytes);
  }
  // something that cannot be read at all is not replaced either
  std::filesystem::create_directory(dir.Path() + "/keys-dir");
  LogCapture log("critical");
  i2p::data::PrivateKeys keys;
  EXPECT_FALSE(services.LoadPrivateKeys(keys, "keys-dir"));
  EXPECT_TRUE(log.WaitFor("Clients: Can't read keyfile " + dir.Path() + "/keys-dir"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/keys-dir"));
}

TEST_F(ClientServicesTest, NewKeysThatCannotBeWrittenAreAnErrorNamingTheFile) {
  struct Case {
    const char* what;
    std::string name;
    bool diskFull;
  };
  const std::vector<Case> cases = {
      {"a directory that does not exist", "no-such-dir/keys.dat", false},
      {"a full disk", "keys.dat", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.Path() + "/" + c.name;
    // The hook makes each write fail while it is installed. It stands for a disk with no room,
    // which a test cannot easily arrange.
    if (c.diskFull) i2p::fs::SetWriteFaultHook([](const std::string&) { return false; });
    LogCapture log("error");
    i2p::data::PrivateKeys keys;
    EXPECT_FALSE(services.LoadPrivateKeys(keys, c.name));
    // The hook is shared by the whole process, so it is cleared straight after the one call that
    // needs it. The check before it does not leave the test when it fails, so the reset is always
    // reached.
    i2p::fs::SetWriteFaultHook({});
    // The expected text stops after the colon, because the reason that follows depends on the
    // case.
    EXPECT_TRUE(log.WaitFor("Clients: Can't write new private keys file " + path + ": "));
    EXPECT_FALSE(std::filesystem::exists(path));
    // Neither the final file nor the temporary one next to it may stay. A leftover could later be
    // taken for a keys file or block a retry.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  }
}

}  // namespace
