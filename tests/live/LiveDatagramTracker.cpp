// The live router's BEP 15 tracker (see LiveDatagramTracker.h): requests arrive as datagrams
// at the tracker's port, every reply leaves as a raw datagram, and each request and reply is
// logged with its bytes so that the test checks them.

#include "LiveDatagramTracker.h"

#include <openssl/rand.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "data/Identity.h"
#include "destination/Datagram.h"
#include "destination/Destination.h"
#include "util/BigEndian.h"
#include "util/FS.h"
#include "util/Mapping.h"
#include "util/Timestamp.h"

namespace zorv_live_router {

namespace {

using i2p::data::IdentHash;

// The fixed number BEP 15 puts in the first 8 bytes of a connect request; Receive answers no
// connect that carries another one.
constexpr uint64_t kProtocolId = 0x41727101980;
constexpr uint32_t kConnect = 0, kAnnounce = 1, kError = 3;
constexpr uint32_t kInterval = 15;  // s, the interval of every announce reply
// The gzip member of a Data message starts after its 4-byte length; the protocol rides in the
// member's OS byte.
constexpr size_t kDataProtocolOffset = 4 + 9;

std::string InDataDir(const std::string& name) { return i2p::fs::GetDataDirectory() + "/" + name; }

// Empty input gives "-", so a log line keeps the same number of words whether or not there were
// bytes.
std::string Hex(const uint8_t* buf, size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; i++) {
    out += digits[buf[i] >> 4];
    out += digits[buf[i] & 15];
  }
  return out.empty() ? "-" : out;
}

// BEP 15 fields are big-endian: 15 becomes 00 00 00 0f.
std::vector<uint8_t> Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

// The same length both ways and two tunnels each way; the values go in as text because the mapping
// holds strings.
i2p::util::Mapping TunnelParams(int hops) {
  i2p::util::Mapping params;
  params.Insert(i2p::client::I2CP_PARAM_INBOUND_TUNNEL_LENGTH, std::to_string(hops));
  params.Insert(i2p::client::I2CP_PARAM_OUTBOUND_TUNNEL_LENGTH, std::to_string(hops));
  params.Insert(i2p::client::I2CP_PARAM_INBOUND_TUNNELS_QUANTITY, "2");
  params.Insert(i2p::client::I2CP_PARAM_OUTBOUND_TUNNELS_QUANTITY, "2");
  return params;
}

i2p::data::PrivateKeys FreshKeys() {
  return i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                  i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, true);
}

// A client destination that notes the protocol of each Data message before its datagram
// destination hands the payload to a receiver (both on the destination's thread).
class ProtocolNotingDestination : public i2p::client::RunnableClientDestination {
 public:
  using RunnableClientDestination::RunnableClientDestination;
  int LastProtocol() const { return m_LastProtocol; }

 protected:
  // The note is taken before the base class runs, because that call may lead straight into
  // Receive, which logs LastProtocol. The byte sits at offset 13, so a message of 13 bytes or
  // fewer gives -1 instead of a read past its end.
  void HandleDataMessage(const uint8_t* buf, size_t len, i2p::garlic::ECIESX25519AEADRatchetSession* from) override {
    m_LastProtocol = len > kDataProtocolOffset ? buf[kDataProtocolOffset] : -1;
    ClientDestination::HandleDataMessage(buf, len, from);
  }

 private:
  int m_LastProtocol = -1;
};

// A scripted tracker with two identities: m_Dest receives the requests and normally answers them,
// while m_Forger only sends, for replies that must come from a stranger. A request goes through
// Receive, which logs it, NextStep, which picks the step, Act, which builds and logs each reply,
// and Send, which moves the work to the sending destination's thread.
class DatagramTracker {
 public:
  DatagramTracker(std::string name, uint16_t port, int hops) : m_Name(std::move(name)), m_Port(port) {
    const auto params = TunnelParams(hops);
    m_Dest = std::make_shared<ProtocolNotingDestination>(FreshKeys(), true, &params);
    m_Forger = std::make_shared<i2p::client::RunnableClientDestination>(FreshKeys(), true, &params);
  }

  // Only m_Dest gets a receiver, and only on m_Port; datagrams to the forger are not handled here.
  // The callback holds a bare this, so Stop has to run before the tracker is destroyed.
  void Start() {
    m_Dest->Start();
    m_Forger->Start();
    m_Datagrams = m_Dest->CreateDatagramDestination();
    m_ForgerDatagrams = m_Forger->CreateDatagramDestination();
    m_Datagrams->SetReceiver(
        [this](const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
               const i2p::util::Mapping*) { Receive(from.GetIdentHash(), fromPort, toPort, buf, len); },
        m_Port);
  }

  void Stop() {
    m_Datagrams->ResetReceiver(m_Port);
    m_Forger->Stop();
    m_Dest->Stop();
  }

  // Replaces whatever is left of that destination's script. "c16,error:busy" answers its next
  // request with a connect reply and the one after with an error; then the defaults apply. An
  // empty script brings the defaults back at once.
  void Play(const IdentHash& to, const std::string& script) {
    std::deque<std::string> steps;
    std::istringstream in(script);
    for (std::string step; std::getline(in, step, ',');) steps.push_back(step);
    std::lock_guard<std::mutex> l(m_Mutex);
    m_Scripts[to] = std::move(steps);
  }

  // The text goes to a .tmp file that is renamed into place, so a reader polling the file never
  // sees half a line. The temporary stream closes at the end of its statement, before the rename.
  // "ready" needs the forger too, since a script may call for it at any time.
  void WriteStatus() const {
    const std::string file = InDataDir("live-udpt-" + m_Name + ".txt");
    std::ofstream(file + ".tmp") << m_Dest->GetIdentHash().ToBase64() << " " << m_Dest->GetIdentHash().ToBase32()
                                 << ".b32.i2p" << (m_Dest->IsReady() && m_Forger->IsReady() ? " ready" : " starting")
                                 << "\n";
    std::rename((file + ".tmp").c_str(), file.c_str());
  }

 private:
  struct Request {
    IdentHash from;
    uint16_t fromPort = 0;
    uint32_t action = 0, transactionId = 0;
  };

  // The next step for a request from that destination: its script's, or the default. A step
  // "hold:K" answers nothing (the request is dropped and the step stays) until the test writes
  // the file live-udpt-<name>-release-K in the data folder; then the step after it plays. A step
  // "a/X" plays X for an announce: a connect before it (the connection ran out meanwhile) gets
  // the default connect reply, and the step stays.
  std::string NextStep(const IdentHash& from, uint32_t action) {
    std::lock_guard<std::mutex> l(m_Mutex);
    auto it = m_Scripts.find(from);
    // Goes round again only after a released hold; every other path returns.
    while (it != m_Scripts.end() && !it->second.empty()) {
      std::string step = it->second.front();
      if (step.rfind("hold:", 0) == 0) {
        // The hold itself is returned as the action. Act knows no such verb, so it logs the
        // request as unanswered and sends nothing.
        if (!i2p::fs::Exists(InDataDir("live-udpt-" + m_Name + "-release-" + step.substr(5)))) return step;
        it->second.pop_front();
        continue;
      }
      if (step.rfind("a/", 0) == 0) {
        if (action == kConnect) return "c16";
        step = step.substr(2);
      }
      it->second.pop_front();
      return step;
    }
    return action == kConnect ? "c16" : "peers";
  }

  // Takes m_Mutex, which is not recursive, so no caller may hold it. The file is opened and closed
  // for each line, so a line is readable as soon as this returns.
  void Log(const std::string& line) {
    std::lock_guard<std::mutex> l(m_Mutex);
    std::ofstream(InDataDir("live-udpt-" + m_Name + "-log.txt"), std::ios::app) << line << "\n";
  }

  // The request is logged before any check, so malformed ones show up in the log as well.
  void Receive(const IdentHash& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len) {
    Log("request " + std::to_string(i2p::util::MonotonicMilliseconds()) + " " + from.ToBase64() + " " +
        std::to_string(m_Dest->LastProtocol()) + " " + std::to_string(fromPort) + " " + std::to_string(toPort) + " " +
        Hex(buf, len));
    // Action and transaction id end at byte 16; without them there is nothing to answer to.
    if (len < 16) return;
    Request r{from, fromPort, i2p::util::BufBE32(buf + 8), i2p::util::BufBE32(buf + 12)};
    if (r.action == kConnect && i2p::util::BufBE64(buf) != kProtocolId) return;
    if (r.action != kConnect && r.action != kAnnounce) return;
    // The bytes left to download are at 64 to 71, hence the 72; zero left means a seeder. Noting
    // comes before the reply, so the announcer is already in the counts it gets back.
    if (r.action == kAnnounce && len >= 72) NoteAnnouncer(from, buf + 16, i2p::util::BufBE64(buf + 64) == 0);
    std::istringstream actions(NextStep(from, r.action));
    // One step may send several replies: "c16+c16" gives two connect replies with different
    // connection ids. A connect has no info hash and passes null, so "peers" played for it stays
    // unanswered.
    for (std::string a; std::getline(actions, a, '+');) Act(r, a, r.action == kAnnounce ? buf + 16 : nullptr);
  }

  void NoteAnnouncer(const IdentHash& from, const uint8_t* infoHash, bool seeder) {
    std::lock_guard<std::mutex> l(m_Mutex);
    // The length is given because an info hash is raw bytes and may contain zeros. A repeated
    // announce overwrites the flag, so a destination counts once per swarm.
    auto& swarm = m_Swarms[std::string(reinterpret_cast<const char*>(infoHash), 20)];
    swarm[from] = seeder;
  }

  std::vector<uint8_t> ConnectReply(uint32_t transactionId, uint64_t connectionId) {
    std::vector<uint8_t> out = Be32(kConnect);
    Append(out, Be32(transactionId));
    Append(out, Be32(uint32_t(connectionId >> 32)));
    Append(out, Be32(uint32_t(connectionId)));
    return out;
  }

  static uint64_t NewConnectionId() {
    uint64_t id = 0;
    while (!id) RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
    return id;
  }

  // Splits at the first colon only, so an error text may contain more of them. It can't contain a
  // comma or a plus, which Play and Receive have already split on.
  void Act(const Request& r, const std::string& action, const uint8_t* infoHash) {
    const std::string verb = action.substr(0, action.find(':'));
    const std::string arg = action.find(':') == std::string::npos ? "" : action.substr(action.find(':') + 1);
    std::vector<uint8_t> reply;
    uint16_t toPort = r.fromPort;
    bool forged = false;
    if (verb == "c16" || verb == "c18" || verb == "forged" || verb == "toport") {
      reply = ConnectReply(r.transactionId, NewConnectionId());
      // Two more bytes, high one first: "c18:300" appends 01 2c, for 18 bytes in all.
      if (verb == "c18") reply.insert(reply.end(), {uint8_t(std::stoi(arg) >> 8), uint8_t(std::stoi(arg))});
      if (verb == "forged") {
        forged = true;
        // Besides the foreign sender, the port is one above the requester's: 7000 becomes 7001,
        // and 65535 wraps to 0.
        toPort = uint16_t(r.fromPort + 1);
      }
      if (verb == "toport") toPort = uint16_t(std::stoi(arg));
    } else if (verb == "short7") {
      reply = ConnectReply(r.transactionId, NewConnectionId());
      // Cuts inside the transaction id: 4 bytes of action and 3 of the id remain.
      reply.resize(7);
    } else if (verb == "action2") {
      reply = ConnectReply(r.transactionId, NewConnectionId());
      // The low byte of the big-endian action, so the reply reads as action 2 with an otherwise
      // valid connect body.
      reply[3] = 2;
    } else if (verb == "unknownid") {
      // Flipping the top bit gives an id that differs from the request's whatever its value.
      reply = ConnectReply(r.transactionId ^ 0x80000000u, NewConnectionId());
    } else if (verb == "dhtquery") {
      // A bencoded DHT ping query, not a tracker reply at all, sent to the port named in the
      // argument.
      const std::string ping = "d1:ad2:id20:" + std::string(20, 'z') + "e1:q4:ping1:t2:aa1:y1:qe";
      reply.assign(ping.begin(), ping.end());
      toPort = uint16_t(std::stoi(arg));
    } else if (verb == "error") {
      reply = Be32(kError);
      Append(reply, Be32(r.transactionId));
      reply.insert(reply.end(), arg.begin(), arg.end());
    } else if (verb == "peers" && infoHash) {
      reply = AnnounceReply(r, infoHash);
    } else {
      // Holds, unknown verbs and "peers" without an info hash end here; port 0 and "-" mark that
      // nothing was sent.
      Log("reply " + std::to_string(i2p::util::MonotonicMilliseconds()) + " " + r.from.ToBase64() + " " + action +
          " tracker 0 -");
      return;
    }
    // Logged before Send takes the bytes away, so the line tells what was handed over, not that it
    // arrived.
    Log("reply " + std::to_string(i2p::util::MonotonicMilliseconds()) + " " + r.from.ToBase64() + " " + action + " " +
        (forged ? "forger " : "tracker ") + std::to_string(toPort) + " " + Hex(reply.data(), reply.size()));
    Send(forged ? m_ForgerDatagrams : m_Datagrams, forged ? m_Forger : m_Dest, r.from, toPort, std::move(reply));
  }

  // A 20-byte header, then 32 bytes of ident hash per peer with no port. The requester is counted
  // but not listed: a leecher announcing beside one seeder and one other leecher reads leechers 2,
  // seeders 1 and two hashes, 84 bytes in all.
  std::vector<uint8_t> AnnounceReply(const Request& r, const uint8_t* infoHash) {
    std::vector<uint8_t> peers;
    uint32_t seeders = 0, leechers = 0;
    {
      std::lock_guard<std::mutex> l(m_Mutex);
      for (const auto& [hash, seeder] : m_Swarms[std::string(reinterpret_cast<const char*>(infoHash), 20)]) {
        (seeder ? seeders : leechers)++;
        if (hash != r.from) peers.insert(peers.end(), hash.data(), hash.data() + 32);
      }
    }
    std::vector<uint8_t> out = Be32(kAnnounce);
    Append(out, Be32(r.transactionId));
    Append(out, Be32(kInterval));
    Append(out, Be32(leechers));
    Append(out, Be32(seeders));
    Append(out, peers);
    return out;
  }

  // Raw datagrams from the tracker's port; sessions belong to their destination's thread.
  void Send(std::shared_ptr<i2p::datagram::DatagramDestination> datagrams,
            std::shared_ptr<i2p::client::RunnableClientDestination> dest, const IdentHash& to, uint16_t toPort,
            std::vector<uint8_t> bytes) {
    // The task owns copies of all it uses, the port included, and never touches the tracker object
    // itself.
    boost::asio::post(dest->GetService(), [datagrams, to, toPort, port = m_Port, bytes = std::move(bytes)] {
      auto session = datagrams->GetSession(to);
      datagrams->SendRawDatagram(session, bytes.data(), bytes.size(), port, toPort);
      datagrams->FlushSendQueue(session);
    });
  }

  const std::string m_Name;
  const uint16_t m_Port;
  std::shared_ptr<ProtocolNotingDestination> m_Dest;
  std::shared_ptr<i2p::client::RunnableClientDestination> m_Forger;
  std::shared_ptr<i2p::datagram::DatagramDestination> m_Datagrams, m_ForgerDatagrams;
  std::mutex m_Mutex;  // the scripts, the swarms and the log file
  std::map<IdentHash, std::deque<std::string>> m_Scripts;
  std::map<std::string, std::map<IdentHash, bool>> m_Swarms;  // by info hash: announcer -> seeder
};

// No lock guards this map, so commands, status writes and the stop must not run at the same time.
std::map<std::string, std::unique_ptr<DatagramTracker>>& Trackers() {
  static std::map<std::string, std::unique_ptr<DatagramTracker>> t;
  return t;
}

}  // namespace

// True means the verb belongs here, even when bad arguments made the command do nothing; false
// leaves the line to the caller.
bool DatagramTrackerCommand(const std::string& line) {
  std::istringstream words(line);
  std::string verb, name;
  words >> verb >> name;
  if (verb == "keys") {
    const auto keys = FreshKeys();
    std::vector<uint8_t> buf(keys.GetFullLen());
    // Shrinks the buffer to the length ToBuffer reports, so no unused tail reaches the key file.
    buf.resize(keys.ToBuffer(buf.data(), buf.size()));
    std::ofstream(name + ".tmp", std::ios::binary).write(reinterpret_cast<const char*>(buf.data()), buf.size());
    std::rename((name + ".tmp").c_str(), name.c_str());
    return true;
  }
  if (verb == "udptracker") {
    int port = 0, hops = 1;
    words >> port >> hops;
    // The port is read as an int so that 70000 is refused here and not wrapped by the cast below.
    // A name in use keeps its running tracker.
    if (!words || Trackers().count(name) || port <= 0 || port > 65535) return true;
    auto tracker = std::make_unique<DatagramTracker>(name, uint16_t(port), hops);
    tracker->Start();
    Trackers()[name] = std::move(tracker);
    return true;
  }
  if (verb == "udpplay") {
    std::string hash, script;
    words >> hash >> script;
    IdentHash to;
    auto it = Trackers().find(name);
    // An unknown tracker or a hash that does not decode to 32 bytes is ignored. The script is a
    // single word, so its steps can't contain spaces.
    if (it != Trackers().end() && to.FromBase64(hash) == 32) it->second->Play(to, script);
    return true;
  }
  return false;
}

void WriteDatagramTrackersStatus() {
  for (const auto& [name, t] : Trackers()) t->WriteStatus();
}

void StopDatagramTrackers() {
  // Each tracker is stopped before clear destroys it, because its receiver callback points into
  // it.
  for (auto& [name, t] : Trackers()) t->Stop();
  Trackers().clear();
}

}  // namespace zorv_live_router
