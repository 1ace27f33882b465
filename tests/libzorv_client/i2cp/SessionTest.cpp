// Session handlers without sockets: time and bandwidth, CreateSession and its refusals, lease
// sets, SendMessage checks, lookups, and the ordered, bounded send path.

#include <gtest/gtest.h>

#include <thread>

#include "I2CPTestUtil.h"
#include "data/LeaseSet.h"
#include "router/RouterContext.h"
#include "util/Config.h"

namespace {

using namespace i2p::client;
using i2cptest::Bytes;
using i2cptest::FrameBytes;
using i2cptest::SessionConfig;
using i2cptest::SmallPoolOptions;

// Drives I2CP sessions by handing them messages and reading back what they wrote. Most tests use a
// TestSession, whose output gathers in written; Pump runs the server's loop, where posted work and
// write completions take place, so replies are read after it. Statuses and MessageStatuses reduce
// the output to pairs that are easy to compare. A second fixture runs the loop for measured time
// to follow lease-set requests and their time-outs, and the last test gives a destination a loop
// of its own.
i2p::data::PrivateKeys NewKeys() {
  return i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                  i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
}

class I2CPSessionTest : public i2cptest::I2CPTest {
 protected:
  // The (id, status) of each SessionStatus the session got.
  static std::vector<std::pair<uint16_t, uint8_t>> Statuses(const i2cptest::TestSession& s) {
    std::vector<std::pair<uint16_t, uint8_t>> out;
    // The payload is a 2-byte session id and a status byte. A frame of another size is passed
    // over, so it shows up as a missing pair.
    for (auto& f : s.Frames())
      if (f.type == I2CP_SESSION_STATUS_MESSAGE && f.payload.size() == 3)
        out.push_back({i2p::util::BufBE16(f.payload.data()), f.payload[2]});
    return out;
  }
  // The status bytes of the MessageStatus frames, with their nonces.
  static std::vector<std::pair<uint32_t, uint8_t>> MessageStatuses(const i2cptest::TestSession& s) {
    std::vector<std::pair<uint32_t, uint8_t>> out;
    // The status follows the session and message ids at 2 + 4 = 6, and the nonce follows it and
    // four more bytes at 6 + 1 + 4 = 11.
    for (auto& f : s.Frames())
      if (f.type == I2CP_MESSAGE_STATUS_MESSAGE && f.payload.size() == 15)
        out.push_back({i2p::util::BufBE32(f.payload.data() + 11), f.payload[6]});
    return out;
  }
  static Bytes SendMessage(uint16_t sessionID, const i2p::data::IdentityEx& to, const Bytes& payload, uint32_t nonce,
                           int sizeDelta = 0) {
    // The message is the session id, the destination, a 4-byte payload size, the payload and a
    // 4-byte nonce. sizeDelta makes the size field disagree with the payload: 2 bytes with a delta
    // of 1 are declared as 3, which leaves 3 bytes for the nonce.
    Bytes b(2 + to.GetFullLen() + 4);
    i2p::util::PutBE16(b.data(), sessionID);
    to.ToBuffer(b.data() + 2, to.GetFullLen());
    i2p::util::PutBE32(b.data() + 2 + to.GetFullLen(), uint32_t(payload.size() + sizeDelta));
    b.insert(b.end(), payload.begin(), payload.end());
    Bytes n(4);
    i2p::util::PutBE32(n.data(), nonce);
    b.insert(b.end(), n.begin(), n.end());
    return b;
  }
};

TEST_F(I2CPSessionTest, GetDateAfterSkippedTypes) {
  auto s = NewSession();
  Bytes in{0x2A};
  for (uint8_t t : {6, 7, 42}) {
    auto f = FrameBytes(t, {1, 2, 3});
    in.insert(in.end(), f.begin(), f.end());
  }
  auto f = FrameBytes(I2CP_GET_DATE_MESSAGE, {});
  in.insert(in.end(), f.begin(), f.end());
  // Goes through the frame reader, so the protocol byte is needed here; Send skips the reader and
  // hands over a bare payload.
  ASSERT_TRUE(s->HandleReceived(in.data(), in.size()));
  Pump();
  auto frames = s->Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, I2CP_SET_DATE_MESSAGE);
  ASSERT_EQ(frames[0].payload.size(), 15u);
  // The 8-byte date is followed by a length byte, 6, and then the text, so 8 + 1 + 6 = 15.
  EXPECT_EQ(std::string(frames[0].payload.begin() + 9, frames[0].payload.end()), "0.9.71");
  EXPECT_EQ(frames[0].payload[8], 6);
  const uint64_t t = i2p::util::BufBE64(frames[0].payload.data());
  // Subtracting the smaller from the larger keeps the unsigned difference from wrapping.
  EXPECT_LE(std::max(t, i2p::util::NowMilliseconds()) - std::min(t, i2p::util::NowMilliseconds()), 10000u);
  // a wrong first byte ends the connection at once
  auto s2 = NewSession();
  const uint8_t bad[] = {0x2B, 0, 0, 0, 0, 32};
  // A complete GetDate frame follows the wrong byte, yet nothing may be answered.
  EXPECT_FALSE(s2->HandleReceived(bad, sizeof(bad)));
  Pump();
  EXPECT_TRUE(s2->written.empty());
}

TEST_F(I2CPSessionTest, BandwidthLimits) {
  const uint32_t router = uint32_t(i2p::context.GetBandwidthLimit());
  // An empty argument stands for the defaults, where both limits are the router's. With the option
  // set, the first word becomes 100 and the second stays the router's.
  for (const char* arg : {"", "--i2cp.inboundlimit=100"}) {
    SCOPED_TRACE(arg);
    i2p::config::BuildOptionTable();
    std::vector<char*> argv{const_cast<char*>("test")};
    if (*arg) argv.push_back(const_cast<char*>(arg));
    i2p::config::ReadCommandLine(int(argv.size()), argv.data());
    i2p::config::CommitOptions();
    auto s = NewSession();
    Send(*s, I2CP_GET_BANDWIDTH_LIMITS_MESSAGE, {});
    Pump();
    auto frames = s->Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, I2CP_BANDWIDTH_LIMITS_MESSAGE);
    ASSERT_EQ(frames[0].payload.size(), 64u);
    EXPECT_EQ(i2p::util::BufBE32(frames[0].payload.data()), *arg ? 100u : router);
    EXPECT_EQ(i2p::util::BufBE32(frames[0].payload.data() + 4), router);
    EXPECT_EQ(Bytes(frames[0].payload.begin() + 8, frames[0].payload.end()), Bytes(56, 0));
  }
}

TEST_F(I2CPSessionTest, CreateSessionAndRefusals) {
  auto keys = NewKeys();
  auto s = Created(keys);
  auto st = Statuses(*s);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].second, eI2CPSessionStatusCreated);
  EXPECT_NE(st[0].first, I2CP_NO_SESSION_ID);
  EXPECT_EQ(st[0].first, s->GetSessionID());
  EXPECT_EQ(server.FindSession(s->GetSessionID()), s);
  ASSERT_TRUE(s->GetDestination());
  EXPECT_EQ(s->GetDestination()->GetIdentHash(), keys.GetPublic()->GetIdentHash());

  // the same destination again, on this connection and on another: invalid
  Send(*s, I2CP_CREATE_SESSION_MESSAGE, SessionConfig(keys, SmallPoolOptions()));
  auto other = NewSession();
  Send(*other, I2CP_CREATE_SESSION_MESSAGE, SessionConfig(keys, SmallPoolOptions()));
  // another destination on an established session: refused
  Send(*s, I2CP_CREATE_SESSION_MESSAGE, SessionConfig(NewKeys(), SmallPoolOptions()));
  Pump();
  st = Statuses(*s);
  // One created status and two refusals. Repeating the same destination gives Invalid, a different
  // one gives Refused, and both carry the id of the session that lives on. The second connection
  // has no session, so its refusal carries I2CP_NO_SESSION_ID.
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[1], std::make_pair(s->GetSessionID(), uint8_t(eI2CPSessionStatusInvalid)));
  EXPECT_EQ(st[2], std::make_pair(s->GetSessionID(), uint8_t(eI2CPSessionStatusRefused)));
  EXPECT_EQ(Statuses(*other), (std::vector<std::pair<uint16_t, uint8_t>>{{I2CP_NO_SESSION_ID, 3}}));
  EXPECT_EQ(server.GetSessions().size(), 1u);
}

TEST_F(I2CPSessionTest, CreateSessionMalformed) {
  auto keys = NewKeys();
  const Bytes good = SessionConfig(keys, SmallPoolOptions());
  const size_t identLen = keys.GetPublic()->GetFullLen();
  Bytes badSize = good;
  // The options size sits right after the identity. Setting it to the length of the whole message
  // makes the options run past the end.
  i2p::util::PutBE16(badSize.data() + identLen, uint16_t(good.size()));
  struct Case {
    const char* name;
    Bytes in;
  };
  // The cases break the message in each of its parts. Keeping identLen + 1 bytes leaves one byte
  // of the two-byte options size.
  const std::vector<Case> cases = {
      {"bad signature", SessionConfig(keys, SmallPoolOptions(), true)},
      {"no identity", Bytes(100, 0)},
      {"no options size", Bytes(good.begin(), good.begin() + identLen + 1)},
      {"options size too large", badSize},
      {"signature cut", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewSession();
    Send(*s, I2CP_CREATE_SESSION_MESSAGE, c.in);
    Pump();
    EXPECT_EQ(Statuses(*s), (std::vector<std::pair<uint16_t, uint8_t>>{{I2CP_NO_SESSION_ID, 3}}));
    // A refused configuration leaves no trace: no id, no destination and no entry in the server.
    EXPECT_EQ(s->GetSessionID(), I2CP_NO_SESSION_ID);
    EXPECT_FALSE(s->GetDestination());
    EXPECT_TRUE(server.GetSessions().empty());
  }
}

TEST_F(I2CPSessionTest, SessionIdCollisionDrawsAgain) {
  // These are the ids the server draws next. The first session takes 5; the second draws 5, which
  // is in use, then 0xFFFF, which is passed over as well, and ends with 6.
  server.SetNextSessionIDs({5, 5, 0xFFFF, 6});
  auto a = Created(NewKeys());
  auto b = Created(NewKeys());
  EXPECT_EQ(a->GetSessionID(), 5);
  EXPECT_EQ(b->GetSessionID(), 6);
  EXPECT_EQ(Statuses(*b), (std::vector<std::pair<uint16_t, uint8_t>>{{6, 1}}));
  EXPECT_EQ(server.FindSession(5), a);
  EXPECT_EQ(server.FindSession(6), b);
  // Ending one session must remove its own entry and leave the other's.
  b->Terminate();
  EXPECT_EQ(server.FindSession(6), nullptr);
  EXPECT_EQ(server.FindSession(5), a);
}

// ReconfigureSession: the session's id and a new configuration signed by its destination are
// taken (2); any other id, destination, signature or length is refused (3) and changes nothing.
TEST_F(I2CPSessionTest, ReconfigureSession) {
  auto keys = NewKeys();
  auto s = Created(keys);
  const uint16_t id = s->GetSessionID();
  auto reconfigure = [](uint16_t sessionID, const Bytes& config) {
    Bytes b(2);
    i2p::util::PutBE16(b.data(), sessionID);
    b.insert(b.end(), config.begin(), config.end());
    return b;
  };
  auto more = SmallPoolOptions();
  more.Insert("outbound.quantity", "2");
  // A valid message with one byte added. The cut case drops two bytes from it: the added one and
  // the last byte of the signature.
  Bytes trailing = reconfigure(id, SessionConfig(keys, more));
  trailing.push_back(0);
  struct Case {
    const char* name;
    Bytes in;
    uint8_t status;
  };
  // The rows run in order on one session, so the final accepted row also shows that the refusals
  // before it did no harm.
  const std::vector<Case> cases = {
      {"signed by the session's destination", reconfigure(id, SessionConfig(keys, more)), 2},
      {"bad signature", reconfigure(id, SessionConfig(keys, more, true)), 3},
      {"another session's id", reconfigure(uint16_t(id + 1), SessionConfig(keys, more)), 3},
      {"another destination", reconfigure(id, SessionConfig(NewKeys(), more)), 3},
      {"a byte after the signature", trailing, 3},
      {"no destination", Bytes{uint8_t(id >> 8), uint8_t(id), 0}, 3},
      {"cut in the signature", Bytes(trailing.begin(), trailing.end() - 2), 3},
      {"again, signed", reconfigure(id, SessionConfig(keys, SmallPoolOptions())), 2},
  };
  size_t seen = Statuses(*s).size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Send(*s, I2CP_RECONFIGURE_SESSION_MESSAGE, c.in);
    Pump();
    auto st = Statuses(*s);
    // Each message must add exactly one status, whether it is taken or refused.
    ASSERT_EQ(st.size(), seen + 1);
    // The reply names the session's own id even when the message named another.
    EXPECT_EQ(st.back(), std::make_pair(id, c.status));
    seen = st.size();
    EXPECT_EQ(server.FindSession(id), s);
  }
}

TEST_F(I2CPSessionTest, MessageReliabilityNone) {
  auto keys = NewKeys();
  auto opts = SmallPoolOptions();
  opts.Insert("i2cp.messageReliability", "none");
  auto s = NewSession();
  Send(*s, I2CP_CREATE_SESSION_MESSAGE, SessionConfig(keys, opts));
  Pump();
  EXPECT_FALSE(s->IsSendAccepted());
  // A session created without the option shows the default.
  EXPECT_TRUE(Created(NewKeys())->IsSendAccepted());
}

TEST_F(I2CPSessionTest, SendMessageChecks) {
  auto keys = NewKeys();
  auto remote = NewKeys();
  auto s = NewSession();
  // no session yet: logged, no status
  Send(*s, I2CP_SEND_MESSAGE_MESSAGE, SendMessage(I2CP_NO_SESSION_ID, *remote.GetPublic(), {1, 2}, 7));
  Pump();
  EXPECT_TRUE(s->written.empty());
  Send(*s, I2CP_CREATE_SESSION_MESSAGE, SessionConfig(keys, SmallPoolOptions()));
  Pump();
  // Drops the SessionStatus frame, so that only what follows is looked at.
  s->written.clear();
  const uint16_t id = s->GetSessionID();
  const auto& to = *remote.GetPublic();
  Send(*s, I2CP_SEND_MESSAGE_MESSAGE, SendMessage(id, to, {1, 2}, 0));            // nonce 0: no status
  Send(*s, I2CP_SEND_MESSAGE_MESSAGE, SendMessage(id, to, {1, 2}, 10, 1));        // size beyond the end
  // Flipping the lowest bit gives an id that is sure to differ.
  Send(*s, I2CP_SEND_MESSAGE_MESSAGE, SendMessage(id ^ 1, to, {1, 2}, 11));       // other session
  // This payload and the next differ by one byte and mark the size limit. The destination is not
  // ready for either, so status 5 here shows that the size is checked before readiness.
  Send(*s, I2CP_SEND_MESSAGE_MESSAGE, SendMessage(id, to, Bytes(62687, 3), 12));  // too large: 5
  Send(*s, I2CP_SEND_MESSAGE_MESSAGE, SendMessage(id, to, Bytes(62686, 3), 13));  // not ready: 16
  Send(*s, I2CP_SEND_MESSAGE_EXPIRES_MESSAGE, Bytes(8, 0));                       // empty: logged
  auto expires = SendMessage(id, to, {4}, 14);
  // The expiring form has 8 more bytes after the nonce.
  expires.insert(expires.end(), 8, 0);
  Send(*s, I2CP_SEND_MESSAGE_EXPIRES_MESSAGE, expires);  // not ready: 16
  Pump();
  // Pairs are (nonce, status) in sending order. Nonces 10 and 11 are missing because a malformed
  // message or one for another session is dropped without a status.
  EXPECT_EQ(MessageStatuses(*s), (std::vector<std::pair<uint32_t, uint8_t>>{{12, 5}, {13, 16}, {14, 16}}));
}

TEST_F(I2CPSessionTest, Lookups) {
  auto s = NewSession();
  auto hostLookup = [](uint16_t sid, uint32_t rid, uint8_t type, const Bytes& tail) {
    Bytes b(11);
    i2p::util::PutBE16(b.data(), sid);
    i2p::util::PutBE32(b.data() + 2, rid);
    i2p::util::PutBE32(b.data() + 6, 10000);
    b[10] = type;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // 56 characters are more than the 52 that a 32-byte hash takes in base32 (256 / 5, rounded up).
  // The length byte in front of the name is 56 + 8 = 64.
  std::string b33(56, 'a');
  Bytes name{uint8_t(b33.size() + 8)};
  name.insert(name.end(), b33.begin(), b33.end());
  for (char c : std::string(".b32.i2p")) name.push_back(uint8_t(c));
  // every one answers "not found": no shared destination, unsupported types, short, b33
  Send(*s, I2CP_HOST_LOOKUP_MESSAGE, hostLookup(0xFFFF, 1, 0, Bytes(32, 9)));
  Send(*s, I2CP_HOST_LOOKUP_MESSAGE, hostLookup(0xFFFF, 2, 2, {}));
  Send(*s, I2CP_HOST_LOOKUP_MESSAGE, hostLookup(0xFFFF, 3, 3, {}));
  Send(*s, I2CP_HOST_LOOKUP_MESSAGE, hostLookup(0xFFFF, 4, 4, {}));
  Send(*s, I2CP_HOST_LOOKUP_MESSAGE, hostLookup(0xFFFF, 5, 0, Bytes(31, 9)));
  // Holds a session id and a request id and nothing more, which is enough for the reply to name
  // request 6.
  Send(*s, I2CP_HOST_LOOKUP_MESSAGE, Bytes{0xFF, 0xFF, 0, 0, 0, 6});
  Send(*s, I2CP_HOST_LOOKUP_MESSAGE, Bytes{});
  Send(*s, I2CP_HOST_LOOKUP_MESSAGE, hostLookup(0xFFFF, 8, 1, name));
  Send(*s, I2CP_HOST_LOOKUP_MESSAGE, hostLookup(0x1234, 9, 0, Bytes(32, 9)));  // other session: no reply
  // DestLookup: 31 bytes nothing, 32 bytes without a destination: the hash back
  Send(*s, I2CP_DEST_LOOKUP_MESSAGE, Bytes(31, 1));
  Bytes hash(32);
  // Every byte is different, so the comparison at the end would notice a changed order.
  for (int i = 0; i < 32; i++) hash[i] = uint8_t(i);
  Send(*s, I2CP_DEST_LOOKUP_MESSAGE, hash);
  Pump();
  std::vector<uint32_t> replies;
  Bytes destReply;
  for (auto& f : s->Frames()) {
    if (f.type == I2CP_HOST_REPLY_MESSAGE) {
      // A refusal is 2 + 4 + 1 = 7 bytes: session id, request id and the result code.
      ASSERT_EQ(f.payload.size(), 7u);
      EXPECT_EQ(i2p::util::BufBE16(f.payload.data()), 0xFFFF);
      EXPECT_EQ(f.payload[6], 1);
      replies.push_back(i2p::util::BufBE32(f.payload.data() + 2));
    } else if (f.type == I2CP_DEST_REPLY_MESSAGE)
      destReply = f.payload;
  }
  // The 0 answers the empty message, which had no request id to read. Request 9 is absent because
  // it named another session.
  EXPECT_EQ(replies, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 0, 8}));
  EXPECT_EQ(destReply, hash);
}

// A type-1 lease set with one lease, signed by keys.
Bytes SignedLeaseSet(const i2p::data::PrivateKeys& keys) {
  // The parts are the identity, two zero-filled keys, a lease count of 1, one 44-byte lease and a
  // signature over everything before it.
  auto ident = keys.GetPublic();
  Bytes b(ident->GetFullLen());
  ident->ToBuffer(b.data(), b.size());
  b.insert(b.end(), 256 + ident->GetSigningPublicKeyLen(), 0);
  b.push_back(1);
  Bytes lease(44, 0x11);
  // The end date fills the last 8 bytes of the lease, 36 + 8 = 44. It lies 600000 ms, ten minutes,
  // ahead, so the lease has not expired.
  i2p::util::PutBE64(lease.data() + 36, i2p::util::NowMilliseconds() + 600000);
  b.insert(b.end(), lease.begin(), lease.end());
  Bytes sig(keys.GetSignatureLen());
  keys.Sign(b.data(), b.size(), sig.data());
  b.insert(b.end(), sig.begin(), sig.end());
  return b;
}

TEST_F(I2CPSessionTest, CreateLeaseSetIsVerified) {
  auto keys = NewKeys();
  auto s = Created(keys);
  auto dest = s->GetDestination();
  ASSERT_TRUE(dest);
  auto message = [&](const Bytes& ls) {
    // 2 + 20 + 256 = 278 bytes come before the lease set. The first message sent below is one byte
    // short of that.
    Bytes b(2 + 20 + 256, 0x22);
    i2p::util::PutBE16(b.data(), s->GetSessionID());
    b.insert(b.end(), ls.begin(), ls.end());
    return b;
  };
  const Bytes empty = message({});
  Send(*s, I2CP_CREATE_LEASESET_MESSAGE, Bytes(empty.begin(), empty.end() - 1));  // 277
  Send(*s, I2CP_CREATE_LEASESET_MESSAGE, empty);                                  // 278: no record
  Send(*s, I2CP_CREATE_LEASESET_MESSAGE, message(SignedLeaseSet(NewKeys())));     // not ours
  auto forged = SignedLeaseSet(keys);
  // Spoils only the signature, so the destination is the right one and just the verification can
  // fail.
  forged[forged.size() - 1] ^= 1;
  Send(*s, I2CP_CREATE_LEASESET_MESSAGE, message(forged));
  Pump();
  // After four refusals there is neither a lease set nor support for type 0: a key from a message
  // whose lease set is refused must not be taken over.
  EXPECT_FALSE(dest->GetCurrentLeaseSet());
  EXPECT_FALSE(dest->SupportsEncryptionType(0));
  const auto good = SignedLeaseSet(keys);
  Send(*s, I2CP_CREATE_LEASESET_MESSAGE, message(good));
  Pump();
  auto ls = dest->GetCurrentLeaseSet();
  ASSERT_TRUE(ls);
  // The client's lease set has to be kept byte for byte, since its signature covers these bytes.
  EXPECT_EQ(Bytes(ls->GetBuffer(), ls->GetBuffer() + ls->GetBufferLen()), good);
  EXPECT_TRUE(dest->SupportsEncryptionType(0));
  EXPECT_EQ(s->Frames().size(), 1u);  // the SessionStatus only: lease sets get no reply
}

TEST_F(I2CPSessionTest, CreateLeaseSet2KeyRecords) {
  auto keys = NewKeys();
  auto s = Created(keys);
  auto dest = s->GetDestination();
  ASSERT_TRUE(dest);
  uint8_t priv[32], pub[32];
  i2p::crypto::CreateECIESX25519AEADRatchetRandomKeys(priv, pub);
  auto key = std::make_shared<i2p::crypto::LocalEncryptionKey>(4);
  memcpy(key->pub.data(), pub, 32);
  memcpy(key->priv.data(), priv, 32);
  i2p::data::IdentHash gw;
  RAND_bytes(gw.data(), 32);
  i2p::data::InboundTunnels tunnels{std::make_shared<zorv_test::StandInInbound>(gw, 77)};
  // Builds the lease set as a client would, signed with the session's keys, and its bytes are then
  // sent as the record.
  auto inner = std::make_shared<i2p::data::LocalLeaseSet2>(3, keys, i2p::data::LocalEncryptionKeys{key}, tunnels, true,
                                                           i2p::util::NowSeconds(), false);
  const Bytes record(inner->GetBuffer(), inner->GetBuffer() + inner->GetBufferLen());
  auto message = [&](uint16_t keyLen) {
    // The message is the session id, the store type 3, the record, a key count of 1, and one key
    // with its type, length and 32 bytes. The 32 bytes are sent whatever keyLen says, so 31
    // contradicts only the header.
    Bytes b(3);
    i2p::util::PutBE16(b.data(), s->GetSessionID());
    b[2] = 3;
    b.insert(b.end(), record.begin(), record.end());
    b.push_back(1);
    Bytes hdr(4);
    i2p::util::PutBE16(hdr.data(), 4);
    i2p::util::PutBE16(hdr.data() + 2, keyLen);
    b.insert(b.end(), hdr.begin(), hdr.end());
    b.insert(b.end(), priv, priv + 32);
    return b;
  };
  Send(*s, I2CP_CREATE_LEASESET2_MESSAGE, message(31));  // wrong length: refused
  Pump();
  // The record itself was valid, so a bad key length has to refuse the lease set along with the
  // key.
  EXPECT_FALSE(dest->SupportsEncryptionType(4));
  EXPECT_FALSE(dest->GetCurrentLeaseSet());
  Send(*s, I2CP_CREATE_LEASESET2_MESSAGE, message(32));
  Pump();
  ASSERT_TRUE(dest->SupportsEncryptionType(4));
  EXPECT_EQ(Bytes(dest->GetEncryptionPublicKey(4), dest->GetEncryptionPublicKey(4) + 32), Bytes(pub, pub + 32));
  auto ls = dest->GetCurrentLeaseSet();
  ASSERT_TRUE(ls);
  EXPECT_EQ(Bytes(ls->GetBuffer(), ls->GetBuffer() + ls->GetBufferLen()), record);
}

// Frames wait behind the write in flight until the queue holds 1 MiB; the next is dropped;
// the queued ones leave whole and in order.
TEST_F(I2CPSessionTest, SendQueueBound) {
  auto s = NewSession();
  // Keeps the first write in flight, so that the later frames pile up behind it.
  s->holdWrites = true;
  const size_t payloadLen = 60000;
  const int total = 22;
  for (int i = 0; i < total; i++) {
    Bytes p(payloadLen, uint8_t(i));
    s->WriteMessage(I2CP_MESSAGE_PAYLOAD_MESSAGE, p.data(), p.size());
  }
  Pump();
  // the first goes out at once; 18 are queued (17 frames are below 1 MiB, the 18th passes it)
  const size_t frame = payloadLen + 5;
  // Rounds up: a frame is 60005 bytes and 1048576 / 60005 is about 17.5, so 18 frames are queued.
  // With the one in flight 19 of the 22 leave, and the last three are dropped.
  const size_t queued = (I2CP_MAX_SEND_QUEUE_SIZE + frame - 1) / frame;
  // A completion has to start the next write itself, as the loop does not run here. It ends when
  // no write follows, and the guard stops it if that never happens.
  for (int guard = 0; guard < 100 && s->writesInFlight; guard++) {
    s->CompleteWrite();
  }
  auto frames = s->Frames();
  ASSERT_EQ(frames.size(), 1 + queued);
  for (size_t i = 0; i < frames.size(); i++) {
    EXPECT_EQ(frames[i].payload.size(), payloadLen);
    // The fill byte is the frame's number, so this checks the order and also that the dropped
    // frames are the latest ones.
    EXPECT_EQ(frames[i].payload[0], uint8_t(i));
    EXPECT_EQ(frames[i].payload[payloadLen - 1], uint8_t(i));
  }
  for (size_t n : s->writeSizes) EXPECT_LE(n, I2CP_MAX_MESSAGE_LENGTH);
}

// Writes from several threads while the loop runs: every frame whole, each thread's in order.
TEST_F(I2CPSessionTest, WritesFromThreadsStayWhole) {
  auto s = NewSession();
  auto& io = server.GetService();
  // Keeps run from returning in a moment when no writer has posted anything.
  auto guard = boost::asio::make_work_guard(io);
  std::thread loop([&io]() {
    io.restart();
    io.run();
  });
  const int threads = 4, perThread = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; t++)
    writers.emplace_back([&s, t]() {
      for (int i = 0; i < perThread; i++) {
        // Sizes go from 100 to 443 bytes, so frame borders fall at changing places. The first four
        // bytes hold the number within the thread and the rest the thread's own number.
        Bytes p(100 + (i % 50) * 7, uint8_t(t));  // 0.3 MB in all: below the queue bound
        i2p::util::PutBE32(p.data(), uint32_t(i));
        s->WriteMessage(I2CP_HOST_REPLY_MESSAGE, p.data(), p.size());
      }
    });
  for (auto& w : writers) w.join();
  // Released only after all writers have joined, and through the loop. run then returns once the
  // posted frames and their completions are done.
  boost::asio::post(io, [&guard]() { guard.reset(); });
  loop.join();
  // Both the writers and the loop have been joined, so the output can be read without a lock.
  auto frames = s->Frames();
  // Nothing is dropped: 325800 payload bytes and 1200 headers of 5 bytes make 331800, well under 1
  // MiB.
  ASSERT_EQ(frames.size(), size_t(threads * perThread));
  std::vector<uint32_t> next(threads, 0);
  for (auto& f : frames) {
    const uint8_t t = f.payload.back();
    ASSERT_LT(t, threads);
    for (uint8_t b : Bytes(f.payload.begin() + 4, f.payload.end())) ASSERT_EQ(b, t);
    // Frames of different threads may mix, so the expected number is kept for each thread.
    EXPECT_EQ(i2p::util::BufBE32(f.payload.data()), next[t]++);
  }
}

}  // namespace

namespace {

using namespace i2p::client;
using i2cptest::Bytes;

// Adds real time to the base fixture: Pump runs only handlers that are ready, while RunFor also
// waits for timers, which the time-out of a lease-set request needs.
class I2CPLeaseSetCycleTest : public i2cptest::I2CPTest {
 protected:
  void RunFor(std::chrono::milliseconds d) {
    auto& io = server.GetService();
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    io.restart();
    io.run_for(d);
  }
  // Runs the loop until the session was asked for a lease set (2 s at most).
  void RunUntilRequested(const i2cptest::TestSession& s) {
    const auto start = std::chrono::steady_clock::now();
    // Looks after every millisecond, so that little of the client's time to answer has passed when
    // this returns.
    while (!Count(s, I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
      RunFor(std::chrono::milliseconds(1));
  }
  static size_t Count(const i2cptest::TestSession& s, uint8_t type) {
    size_t n = 0;
    for (auto& f : s.Frames()) n += f.type == type;
    return n;
  }
  // A CreateLeaseSet2 with one X25519 key, as the client answers a request.
  static Bytes Answer(const i2p::data::PrivateKeys& keys, uint16_t sessionID) {
    uint8_t priv[32], pub[32];
    i2p::crypto::CreateECIESX25519AEADRatchetRandomKeys(priv, pub);
    auto key = std::make_shared<i2p::crypto::LocalEncryptionKey>(4);
    // Only the public half is needed to build the lease set; the private half goes into the
    // message from the local array.
    memcpy(key->pub.data(), pub, 32);
    i2p::data::IdentHash gw;
    RAND_bytes(gw.data(), 32);
    i2p::data::InboundTunnels tunnels{std::make_shared<zorv_test::StandInInbound>(gw, 5)};
    i2p::data::LocalLeaseSet2 ls(3, keys, i2p::data::LocalEncryptionKeys{key}, tunnels, true, i2p::util::NowSeconds(),
                                 false);
    Bytes b(3);
    i2p::util::PutBE16(b.data(), sessionID);
    b[2] = 3;
    b.insert(b.end(), ls.GetBuffer(), ls.GetBuffer() + ls.GetBufferLen());
    // One key record follows: count 1, type 4 and length 32 as big-endian 16-bit numbers, then the
    // private key.
    b.insert(b.end(), {1, 0, 4, 0, 32});
    b.insert(b.end(), priv, priv + 32);
    return b;
  }
};

// Tunnels make the destination ask for a lease set once; an answer installs it and the
// destination becomes ready; without an answer the session ends after the (scaled) 10 s.
TEST_F(I2CPLeaseSetCycleTest, RequestAnswerAndTimeout) {
  auto keys = NewKeys();
  auto s = Created(keys);
  auto dest = s->GetDestination();
  ASSERT_TRUE(dest);
  net.AttachTunnels(dest);
  RunUntilRequested(*s);
  ASSERT_EQ(Count(*s, I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE), 1u);
  // The flag is set from the request until the answer is taken.
  EXPECT_TRUE(dest->IsLeaseSetBeingCreated());
  Send(*s, I2CP_CREATE_LEASESET2_MESSAGE, Answer(keys, s->GetSessionID()));
  Pump();
  EXPECT_FALSE(dest->IsLeaseSetBeingCreated());
  EXPECT_TRUE(dest->IsReady());
  RunFor(std::chrono::milliseconds(150));  // past the scaled time-out: it was cancelled
  EXPECT_NE(s->GetSessionID(), I2CP_NO_SESSION_ID);

  auto keys2 = NewKeys();
  auto silent = Created(keys2);
  // Saved now, because the time-out resets the session's id and the lookup at the end needs the
  // old one.
  const uint16_t id = silent->GetSessionID();
  ASSERT_TRUE(silent->GetDestination());
  net.AttachTunnels(silent->GetDestination());
  RunUntilRequested(*silent);
  ASSERT_EQ(Count(*silent, I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE), 1u);
  // Waits up to 100 × 5 ms = 500 ms and leaves as soon as the session has ended.
  for (int i = 0; i < 100 && silent->GetSessionID() != I2CP_NO_SESSION_ID; i++) RunFor(std::chrono::milliseconds(5));
  EXPECT_EQ(silent->GetSessionID(), I2CP_NO_SESSION_ID);
  EXPECT_FALSE(silent->GetDestination());
  EXPECT_EQ(server.FindSession(id), nullptr);
  // The first session did answer, so the other one's time-out must not touch it.
  EXPECT_EQ(server.FindSession(s->GetSessionID()), s);
}

// An answer just before the time-out (9 of its 10 s, timers scaled by 10 for a margin the
// loaded test machine keeps) is taken and the session goes on.
TEST_F(I2CPLeaseSetCycleTest, AnswerAtNineSecondsIsTaken) {
  // With a scale of 10 the ten seconds last one real second. The 900 ms below stand for nine
  // seconds, and the 300 ms after the answer go past the limit.
  desttest::Net slower(10);
  auto keys = NewKeys();
  auto s = Created(keys);
  auto dest = s->GetDestination();
  ASSERT_TRUE(dest);
  slower.AttachTunnels(dest);
  RunUntilRequested(*s);
  ASSERT_EQ(Count(*s, I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE), 1u);
  RunFor(std::chrono::milliseconds(900));
  EXPECT_NE(s->GetSessionID(), I2CP_NO_SESSION_ID);
  // The request is still open, so the answer that follows is judged as being in time.
  EXPECT_TRUE(dest->IsLeaseSetBeingCreated());
  Send(*s, I2CP_CREATE_LEASESET2_MESSAGE, Answer(keys, s->GetSessionID()));
  Pump();
  EXPECT_FALSE(dest->IsLeaseSetBeingCreated());
  EXPECT_TRUE(dest->IsReady());
  RunFor(std::chrono::milliseconds(300));  // past the time-out: it was cancelled
  EXPECT_NE(s->GetSessionID(), I2CP_NO_SESSION_ID);
  EXPECT_EQ(server.FindSession(s->GetSessionID()), s);
  // ended while the slower stand-ins still run the destination's pools
  s->Terminate();
  Pump();
}

}  // namespace

namespace {

// Multi-thread mode: the destination runs its own loop; it starts with the session and ends
// with it.
TEST(I2CPMultiThread, DestinationOnItsOwnThread) {
  desttest::Net net;
  desttest::ScopedDataDir dir;
  // The last argument is false here and true in the fixtures, where destinations share the
  // server's loop.
  i2p::client::I2CPServer server("127.0.0.1", 0, false);
  auto s = std::make_shared<i2cptest::TestSession>(server);
  auto keys = NewKeys();
  auto config = i2cptest::SessionConfig(keys, i2cptest::SmallPoolOptions());
  // Handled within this call: the server's loop does not run in this test, yet the destination is
  // there on the next line.
  s->DispatchMessage(i2p::client::I2CP_CREATE_SESSION_MESSAGE, config.data(), config.size());
  auto dest = s->GetDestination();
  ASSERT_TRUE(dest);
  EXPECT_NE(std::dynamic_pointer_cast<i2p::client::RunnableI2CPDestination>(dest), nullptr);
  // Compares addresses: the destination must have an io_context of its own.
  EXPECT_NE(&dest->GetService(), &server.GetService());
  EXPECT_EQ(server.FindSession(s->GetSessionID()), s);
  // There is no fixture to end the session, so the test does it. The destination and the server's
  // entry must be gone when the call returns.
  s->Terminate();
  EXPECT_FALSE(s->GetDestination());
  EXPECT_TRUE(server.GetSessions().empty());
}

}  // namespace
