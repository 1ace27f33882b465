// Name lookups over datagrams between destinations of one process: the request and response
// payloads, the resolver of local names, answers only from the destination asked, and the
// bounds of the pending lookups.

#include <gtest/gtest.h>

#include <string>

#include "addressbook/AddressBookStorage.h"
#include "AddressBookTestUtil.h"
#include "addressbook/AddressResolver.h"
#include "destination/Datagram.h"
#include "destination/DestinationPair.h"
#include "util/BigEndian.h"
#include "util/LogCapture.h"

namespace {

using i2p::client::AddressBook;
using i2p::client::AddressResolver;
using i2p::data::IdentHash;

// a runs the book, b is the destination of parent.i2p, c a third one.
struct LookupNet : desttest::Pair {
  // Made and started here rather than by the base, so the destructor has to stop it as well.
  std::shared_ptr<i2p::client::ClientDestination> c;
  std::unique_ptr<AddressBook> book;
  std::vector<desttest::Received> atParent;  // what reaches b's port 53 when it has no resolver

  // Starts c, then checks through Published that a, b and c can be reached before a book exists.
  // The book is made but not started, which leaves a test time to write its files first.
  LookupNet() {
    c = desttest::MakeDestination(net, desttest::NewDestinationKeys(), true);
    c->Start();
    net.AttachTunnels(c);
    EXPECT_TRUE(Published(a));
    EXPECT_TRUE(Published(b));
    EXPECT_TRUE(Published(c));
    booktest::SetOptions({"--addressbook.enabled=true"});
    // The book sends from a. The second function turns a hash into a destination of this process,
    // and b is the one hash it knows, so a resolver can run for names under parent.i2p and for no
    // other parent.
    book = std::make_unique<AddressBook>(
        [this]() -> std::shared_ptr<i2p::client::ClientDestination> { return a; },
        [this](const IdentHash& h) -> std::shared_ptr<i2p::client::ClientDestination> {
          return h == b->GetIdentHash() ? b : nullptr;
        });
  }
  // The book goes first, while the destinations its two functions reach through this are still
  // there.
  ~LookupNet() {
    book.reset();
    net.Stop(c);
  }
  // parent.i2p has to be in the book before StartResolvers or a lookup: both need the parent's
  // address to know which destination a name belongs to.
  void Start() {
    book->Start();
    book->InsertAddress("parent.i2p", b->GetIdentHash().ToBase32() + ".b32.i2p");
  }
  // Takes b's port 53 in place of a resolver. Requests are recorded and get no reply, so a lookup
  // stays pending until the test sends its own with Answer.
  void CaptureAtParent() {
    b->CreateDatagramDestination(true, 1)->SetReceiver(
        [this](const i2p::data::IdentityEx& from, uint16_t fp, uint16_t tp, const uint8_t* buf, size_t len,
               const i2p::util::Mapping*) {
          // The payload is copied so that a test can read it after the callback has returned.
          atParent.push_back({from.GetIdentHash(), fp, tp, std::vector<uint8_t>(buf, buf + len), false});
        },
        53);
  }
  // Sends a raw reply to port 54 of a, the port the book's requests come from. Sender and source
  // port are free, so a test can vary either one against what the book asked.
  void Answer(const std::shared_ptr<i2p::client::ClientDestination>& from, uint16_t fromPort,
              const std::vector<uint8_t>& payload) {
    // After CaptureAtParent b already has a datagram destination and it is used again; one is
    // created just for a sender without.
    auto d = from->GetDatagramDestination() ? from->GetDatagramDestination() : from->CreateDatagramDestination(true, 1);
    d->SendDatagramTo(payload.data(), payload.size(), a->GetIdentHash(), fromPort, 54);
  }
};

// Builds a reply: 4 zero bytes, the request's nonce at 4 to 7, the hash at 8 to 39, zeros after
// it. With the default size that is 4 + 4 + 32 + 4 = 44 bytes. The request needs at least 8 bytes
// and size at least 40, as neither is checked.
std::vector<uint8_t> Response(const std::vector<uint8_t>& request, const IdentHash& hash, size_t size = 44) {
  std::vector<uint8_t> r(size, 0);
  std::memcpy(r.data() + 4, request.data() + 4, 4);
  std::memcpy(r.data() + 8, hash, 32);
  return r;
}

TEST(AddressLookup, ResolverAnswersFromLocalNamesAndTheAnswerIsSavedAtStop) {
  LookupNet n;
  const auto sub = booktest::NewIdentity()->GetIdentHash();
  // One line ends in CR LF and the other in LF, so a CR left on the address would spoil the hash
  // expected below.
  booktest::WriteFile(booktest::BookPath("local.csv"),
                      "sub.parent.i2p," + sub.ToBase32() + "\r\nother.unknown.i2p," + sub.ToBase32() + "\n");
  n.Start();
  n.book->StartResolvers();
  EXPECT_EQ(n.book->GetNumResolvers(), 1u);  // other.unknown.i2p has no parent in the book
  LogCapture log("debug");
  // The first call returns null: it sends the request, and the name enters the book once the reply
  // has come in while the network runs.
  EXPECT_FALSE(n.book->GetAddress("sub.parent.i2p"));
  ASSERT_TRUE(n.net.RunUntil([&] { return n.book->FindAddress("sub.parent.i2p") != nullptr; }));
  EXPECT_EQ(n.book->GetAddress("sub.parent.i2p")->identHash, sub);
  EXPECT_FALSE(n.book->GetAddress("nope.parent.i2p"));
  // A "not found" reply ends its lookup too. If it did not, nope.parent.i2p would stay pending and
  // the count would not reach 0.
  EXPECT_TRUE(n.net.RunUntil([&] { return n.book->GetNumPendingLookups() == 0; }));
  n.book->Stop();
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Address request sub.parent.i2p"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "AddressBook: Lookup response: nope.parent.i2p not found"), 1u);
  EXPECT_NE(booktest::ReadFile(booktest::BookPath("addresses.csv")).find("sub.parent.i2p," + sub.ToBase32() + "\n"),
            std::string::npos);
}

// The resolver's destination lives as long as the resolver: a book that kept it past Stop
// freed it with the client services at exit, after the tunnels that own its pool were gone.
TEST(AddressLookup, StopReleasesTheResolversDestinationWhileItsTunnelsExist) {
  LookupNet n;
  // A real tunnel owner stands behind the destinations here, so the test can count the pools that
  // are still alive.
  auto tunnels = std::make_unique<i2p::tunnel::Tunnels>();
  // The environment is shared by the whole process, so it is kept here and put back at the end for
  // the tests that follow.
  const auto saved = i2p::client::GetDestinationEnvironment();
  auto env = saved;
  auto* t = tunnels.get();
  // Just the two tunnel counts are passed on; the other arguments are fixed.
  env.createPool = [t](int, int, int inNum, int outNum, int, int, bool) {
    return t->CreateTunnelPool(0, 0, inNum, outNum, 0, 0, false);
  };
  env.deletePool = [t](std::shared_ptr<i2p::tunnel::TunnelPool> pool) { t->DeleteTunnelPool(pool); };
  // This has to come before parent is made, so that its pool comes from t and shows up in the
  // counts below.
  i2p::client::SetDestinationEnvironment(env);
  // the parent's destination is held by its owner (the client services' registry) only
  auto parent = desttest::MakeDestination(n.net, desttest::NewDestinationKeys(), true);
  parent->Start();
  const IdentHash parentHash = parent->GetIdentHash();
  // The book keeps its finder function until it is destroyed. With a shared pointer captured
  // there, parent would outlive Stop and the expiry check below would fail whatever the resolver
  // did.
  std::weak_ptr<i2p::client::ClientDestination> weak = parent;
  // Replaces the fixture's book, which was never started and knows b alone as a local destination.
  n.book = std::make_unique<AddressBook>(
      [&n]() -> std::shared_ptr<i2p::client::ClientDestination> { return n.a; },
      [weak, parentHash](const IdentHash& h) -> std::shared_ptr<i2p::client::ClientDestination> {
        return h == parentHash ? weak.lock() : nullptr;
      });
  booktest::WriteFile(booktest::BookPath("local.csv"),
                      "sub.parent.i2p," + booktest::NewIdentity()->GetIdentHash().ToBase32() + "\n");
  n.book->Start();
  n.book->InsertAddress("parent.i2p", parentHash.ToBase32() + ".b32.i2p");
  n.book->StartResolvers();
  ASSERT_EQ(n.book->GetNumResolvers(), 1u);
  EXPECT_EQ(t->CountTunnelPools(), 1u);
  // shutdown order of the client services: the book stops, then the owner stops its
  // destinations and lets go of them; the tunnels go last
  n.book->Stop();
  n.net.Stop(parent);
  parent.reset();
  // The test has dropped its own reference while the book object still exists, so an expired
  // pointer shows that Stop, not the book's destructor, let go of the destination.
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(n.book->GetNumResolvers(), 0u);
  EXPECT_EQ(t->CountTunnelPools(), 0u);
  tunnels.reset();
  n.book.reset();  // nothing of the book may reach the tunnels now
  i2p::client::SetDestinationEnvironment(saved);
}

TEST(AddressLookup, RequestBytesAndOnlyTheAskedParentAnswersFromPort53) {
  LookupNet n;
  n.CaptureAtParent();
  n.Start();
  LogCapture log("debug");
  EXPECT_FALSE(n.book->GetAddress("sub.parent.i2p"));
  ASSERT_TRUE(n.net.RunUntil([&] { return n.atParent.size() == 1; }));
  const auto& req = n.atParent[0];
  EXPECT_EQ(req.from, n.a->GetIdentHash());
  EXPECT_EQ(req.fromPort, 54);
  EXPECT_EQ(req.toPort, 53);
  const std::string name = "sub.parent.i2p";
  // 4 zero bytes, 4 of nonce, 1 of length and then the name: 9 + 14 = 23 bytes for sub.parent.i2p.
  ASSERT_EQ(req.payload.size(), 9 + name.size());
  EXPECT_EQ(i2p::util::BufBE32(req.payload.data()), 0u);
  EXPECT_EQ(req.payload[8], name.size());
  EXPECT_EQ(std::string(req.payload.begin() + 9, req.payload.end()), name);
  const uint32_t nonce = i2p::util::BufBE32(req.payload.data() + 4);
  EXPECT_EQ(LogCapture::Count(log.Lines(), "Addressbook: Lookup of sub.parent.i2p to " +
                                               n.b->GetIdentHash().ToBase32() + " nonce=" + std::to_string(nonce)),
            1u);

  // Both forged replies carry the right nonce, so the sender and the source port are all that can
  // give them away.
  const auto forged = booktest::NewIdentity()->GetIdentHash(), real = booktest::NewIdentity()->GetIdentHash();
  n.Answer(n.c, 53, Response(req.payload, forged));  // right nonce, wrong sender
  n.Answer(n.b, 7, Response(req.payload, forged));   // right sender, wrong port
  // Waits until both have been turned down. Checking the book at once would also pass if they had
  // simply not arrived yet.
  ASSERT_TRUE(n.net.RunUntil([&] { return LogCapture::Count(log.Lines(), "was not asked for") == 2; }));
  EXPECT_FALSE(n.book->FindAddress(name));
  // A refused reply must leave the lookup open, or a forger could cancel it before the real answer
  // comes.
  EXPECT_EQ(n.book->GetNumPendingLookups(), 1u);
  n.Answer(n.b, 53, Response(req.payload, real, 48));  // 48 bytes: the last 4 are ignored
  ASSERT_TRUE(n.net.RunUntil([&] { return n.book->FindAddress(name) != nullptr; }));
  EXPECT_EQ(n.book->FindAddress(name)->identHash, real);
  EXPECT_EQ(n.book->GetNumPendingLookups(), 0u);
  const auto lines = log.StopAndRead();
  // Two lines, because the reply from b's wrong port is logged with the same hash and nonce as the
  // real one. The reply from c has another hash and does not match.
  EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Lookup response received from " + n.b->GetIdentHash().ToBase32() +
                                         " nonce=" + std::to_string(nonce)),
            2u);
}

TEST(AddressLookup, PendingLookupsAreBoundedOnePerNameAndExpire) {
  LookupNet n;
  n.CaptureAtParent();
  n.Start();
  for (int i = 0; i < 5; i++) EXPECT_FALSE(n.book->GetAddress("same.parent.i2p"));
  EXPECT_EQ(n.book->GetNumPendingLookups(), 1u);
  ASSERT_TRUE(n.net.RunUntil([&] { return n.atParent.size() == 1; }));
  // Gives a second request time to arrive, had one been sent.
  n.net.RunFor(std::chrono::milliseconds(50));
  EXPECT_EQ(n.atParent.size(), 1u);  // one request for five calls
  // 10000 different names push the table to its limit. The lower bound of half the maximum shows
  // that making room does not throw away nearly all the lookups still waiting.
  for (int i = 0; i < 10000; i++) n.book->GetAddress("n" + std::to_string(i) + ".parent.i2p");
  EXPECT_LE(n.book->GetNumPendingLookups(), i2p::client::MAX_PENDING_LOOKUPS);
  EXPECT_GE(n.book->GetNumPendingLookups(), i2p::client::MAX_PENDING_LOOKUPS / 2);
  // a minute later (scaled) they are gone
  const auto expiry = i2p::client::ScaledTimer(i2p::client::LOOKUP_EXPIRATION + 1000);
  // The wait is one second, before scaling, longer than the expiry. The count of 1 below is then
  // late.parent.i2p alone.
  std::this_thread::sleep_for(expiry);
  n.book->GetAddress("late.parent.i2p");
  EXPECT_EQ(n.book->GetNumPendingLookups(), 1u);
}

TEST(AddressLookup, NamesOver255BytesAndNamesWithoutParentSendNothing) {
  LookupNet n;
  n.CaptureAtParent();
  n.Start();
  LogCapture log("debug");
  const std::string suffix = ".parent.i2p";
  // The suffix has 11 bytes, so 244 letters make 255, the most that the request's one length byte
  // can hold; one more letter makes 256.
  const std::string longest = std::string(255 - suffix.size(), 'a') + suffix, over = "a" + longest;
  n.book->GetAddress(over);
  n.book->GetAddress("single.i2p");  // its parent would be "i2p"
  n.book->GetAddress("nodot");       // not a .i2p name: no lookup at all
  EXPECT_EQ(n.book->GetNumPendingLookups(), 0u);
  n.book->GetAddress(longest);
  ASSERT_TRUE(n.net.RunUntil([&] { return n.atParent.size() == 1; }));
  EXPECT_EQ(n.atParent[0].payload.size(), 9 + 255u);
  EXPECT_EQ(n.atParent[0].payload[8], 255);
  const auto lines = log.StopAndRead();
  EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Name is too long for a lookup: 256 bytes"), 1u);
  EXPECT_EQ(LogCapture::Count(lines, "Addressbook: Can't find domain for single.i2p"), 1u);
}

// Calls the resolver directly with no destination, so the answers are compared as bytes without
// any network.
TEST(AddressLookup, ResolverPayloads) {
  AddressResolver resolver(nullptr);
  const auto hash = booktest::NewIdentity()->GetIdentHash();
  resolver.AddAddress("known.i2p", hash);
  // With the empty name registered, a request of exactly 9 bytes has to be answered with a hash,
  // which shows that it is not taken as too short.
  resolver.AddAddress("", hash);
  struct Row {
    std::vector<uint8_t> request;
    // 0 stands for no answer at all. An unknown name still gets 44 bytes, with zeros in place of
    // the hash.
    size_t size;  // of the answer
    bool known;
  } rows[] = {
      {i2p::client::MakeLookupRequest(0x01020304, "known.i2p"), 44, true},
      {i2p::client::MakeLookupRequest(0xfffffffe, "unknown.i2p"), 44, false},
      {i2p::client::MakeLookupRequest(7, ""), 44, true},  // 9 bytes, the empty name
      {std::vector<uint8_t>(8, 0), 0, false},
      {[] {
         auto r = i2p::client::MakeLookupRequest(7, "known.i2p");
         // The length byte still says 9 but 8 name bytes follow: 17 bytes where 9 + 9 = 18 are
         // needed.
         r.pop_back();
         return r;
       }(),
       0, false},
  };
  LogCapture log("debug");
  for (const auto& r : rows) {
    auto answer = resolver.Answer(r.request.data(), r.request.size());
    ASSERT_EQ(answer.size(), r.size);
    if (!r.size) continue;
    std::vector<uint8_t> want(44, 0);
    std::memcpy(want.data() + 4, r.request.data() + 4, 4);
    if (r.known) std::memcpy(want.data() + 8, hash, 32);
    EXPECT_EQ(answer, want);
  }
  // The two are the 8-byte request and the one with its last byte cut off.
  EXPECT_EQ(log.Count("Addressbook: Address request is too short "), 2);
  // 256 does not fit the length byte, so the result is empty rather than a request with a
  // shortened length.
  EXPECT_TRUE(i2p::client::MakeLookupRequest(1, std::string(256, 'a')).empty());
}

}  // namespace
