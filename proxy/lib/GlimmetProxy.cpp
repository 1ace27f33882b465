/*
 * Runs the proxy: Start fills in defaults, measures the NAT type, then polls the broker for client
 * offers until the shutdown signal fires. A poll that gets a reply hands it to a detached thread,
 * which answers the offer and waits for the client's data channel; the channel's callbacks and a
 * spawned relay handler then carry the traffic. A client slot is taken before each poll and must
 * be returned once, by whichever stage ends the session. A tracker counts the threads, handlers
 * and close callbacks still running, so that Start can wait for them before it returns.
 */
#include "lib/GlimmetProxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <random>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/Log.h"
#include "common/NameMatcher.h"
#include "common/Pipe.h"
#include "common/Runtime.h"
#include "lib/RelayConnection.h"
#include "lib/WebRTCConn.h"

namespace glimmet {

namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty string.
std::vector<std::string> SplitAtComma(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// One piece of running work counted by a tracker, from its making to its destruction.
struct TrackedPart {
  explicit TrackedPart(std::shared_ptr<SessionTracker> t) : tracker(std::move(t)) { tracker->Begin(); }
  // A copy would call End twice for a single Begin and let the count reach zero too early.
  TrackedPart(const TrackedPart&) = delete;
  TrackedPart& operator=(const TrackedPart&) = delete;
  ~TrackedPart() { tracker->End(); }
  std::shared_ptr<SessionTracker> tracker;
};

// The coroutine frame owns the part, so the work stays counted until the task has finished, or
// until the frame is destroyed if the task throws.
awaitable<void> RunTracked(std::shared_ptr<TrackedPart> part, awaitable<void> task) {
  co_await std::move(task);
  part.reset();
}

uint64_t RandomSeed() {
  std::random_device rd;
  return (static_cast<uint64_t>(rd()) << 32) | rd();
}

}  // namespace

// Adds a tab after each newline. The first line gets none, because the log formats that use this
// text already put one before it.
std::string IndentSdp(const std::string& sdp) {
  std::string out;
  out.reserve(sdp.size() + sdp.size() / 16);
  for (char c : sdp) {
    out.push_back(c);
    if (c == '\n') out.push_back('\t');
  }
  return out;
}

// Replaces the value of each line that starts with the ICE password attribute and copies the other
// lines unchanged: "a=ice-pwd:abc\r\n" becomes "a=ice-pwd:[redacted]\r\n".
std::string RedactSdpCredentials(const std::string& sdp) {
  static constexpr std::string_view kPasswordAttribute = "a=ice-pwd:";
  std::string out;
  out.reserve(sdp.size());
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    // The newline belongs to the line it ends; a last line without one runs to the end of the
    // text.
    end = end == std::string::npos ? sdp.size() : end + 1;
    std::string_view line(sdp.data() + pos, end - pos);
    if (line.substr(0, kPasswordAttribute.size()) == kPasswordAttribute) {
      size_t keep = line.size();  // the line end stays as it was
      while (keep > kPasswordAttribute.size() && (line[keep - 1] == '\n' || line[keep - 1] == '\r')) --keep;
      out.append(kPasswordAttribute);
      out.append("[redacted]");
      out.append(line.substr(keep));
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

// Redaction has to come first: once indented, the lines after the first begin with a tab and would
// no longer match the attribute prefix.
std::string SdpForLog(const std::string& sdp) { return IndentSdp(RedactSdpCredentials(sdp)); }

// Only checks the text and returns no parsed parts. "stun:host" passes, ":80" lacks a scheme, and
// "a_b:c" fails because of the underscore before the colon. "/a:b" passes, since a colon after the
// first slash, question mark or hash does not end a scheme.
Error ParseURLLeniently(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return Errorf("parse %s: net/url: invalid control character in URL", text);
  size_t colon = text.find(':');
  size_t slash = text.find_first_of("/?#");
  if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) return Error();
  if (colon == 0) return Errorf("parse %s: missing protocol scheme", text);
  std::string scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return Error();  // a relative path
  for (unsigned char c : scheme)
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
      return Errorf("parse %s: first path segment in URL cannot contain colon", text);
  return Error();
}

// ---- client slots and poll ticker ----

std::shared_ptr<tokens_t> newTokens(uint64_t capacity) { return std::make_shared<tokens_t>(capacity); }

// Blocks until a slot is free; a capacity of 0 means no limit. The client count rises before the
// wait, so a caller still waiting is already included in it.
void tokens_t::get() {
  clients.fetch_add(1);
  if (capacity == 0) return;
  std::unique_lock<std::mutex> lk(m);
  cv.wait(lk, [&] { return inUse < capacity; });
  ++inUse;
}

// Must be called once for each get. One freed slot can satisfy one waiter, so a single wake-up is
// enough.
void tokens_t::ret() {
  clients.fetch_sub(1);
  if (capacity == 0) return;
  std::lock_guard<std::mutex> lk(m);
  if (inUse > 0) --inUse;
  cv.notify_one();
}

PollTicker::PollTicker(Duration p) : period(p), next(std::chrono::steady_clock::now() + p) {}

// Counts the new period from now and wakes the waiter, which then reads the new due time; a
// shorter period therefore also cuts short a wait already in progress.
void PollTicker::Reset(Duration p) {
  std::lock_guard<std::mutex> lk(m);
  period = p;
  next = std::chrono::steady_clock::now() + p;
  cv.notify_all();
}

bool PollTicker::Wait() {
  std::unique_lock<std::mutex> lk(m);
  while (!stopped) {
    // The due time is read afresh on each round, because Reset may have moved it while the lock
    // was released during the wait.
    auto due = next;
    if (std::chrono::steady_clock::now() >= due) break;
    cv.wait_until(lk, due);
  }
  if (stopped) return false;
  // The tick is taken; ticks missed while nobody waited are dropped.
  auto now = std::chrono::steady_clock::now();
  // The schedule keeps its rhythm unless a whole period was missed. With a period of 5 and a tick
  // due at 10, taking it at 12 sets the next to 15; taking it at 17 would leave 15 in the past, so
  // the next is 22.
  next += period;
  if (next <= now) next = now + period;
  return true;
}

// Final: the current wait and later ones return false, and Reset does not undo it.
void PollTicker::Stop() {
  std::lock_guard<std::mutex> lk(m);
  stopped = true;
  cv.notify_all();
}

Duration PollTicker::Period() const {
  std::lock_guard<std::mutex> lk(m);
  return period;
}

void SessionTracker::Begin() {
  std::lock_guard<std::mutex> lk(m);
  ++live;
}

void SessionTracker::End() {
  std::lock_guard<std::mutex> lk(m);
  if (--live == 0) cv.notify_all();
}

// Returns true at once when nothing is running, and false if work is still live after the given
// time.
bool SessionTracker::WaitIdle(Duration d) {
  std::unique_lock<std::mutex> lk(m);
  return cv.wait_for(lk, d, [this] { return live == 0; });
}

int64_t SessionTracker::Live() const {
  std::lock_guard<std::mutex> lk(m);
  return live;
}

// ---- settings and start-up ----

void GlimmetProxy::emit(const event::GlimmetEvent& e) {
  // Before Start has run there may be no dispatcher; events are then dropped.
  if (EventDispatcher) EventDispatcher->OnNewGlimmetEvent(e);
}

// Returns a copy made under the shared lock, so the poll loop and the periodic measurement can use
// the value while the other one replaces it.
std::string GlimmetProxy::getCurrentNATType() const {
  std::shared_lock<std::shared_mutex> lk(natTypeLock);
  return currentNATType;
}

void GlimmetProxy::setCurrentNATType(const std::string& t) {
  std::unique_lock<std::shared_mutex> lk(natTypeLock);
  currentNATType = t;
}

// Only fires the signal and waits for nothing. The poll loop and the offer tasks test it
// themselves, and Start is what waits for the sessions.
void GlimmetProxy::Stop() { shutdown->Fire(); }

// Picks one source for the ClientHello, in this order: an explicit fingerprint, then mimicry, then
// plain randomising. Mimic together with Randomize takes a random recorded hello, while Mimic
// alone uses an empty fingerprint. With none of them set, the settings stay untouched.
Error SetCovertDTLSSettings(const glimmet::CovertDTLSConfig* config, webrtc::RtcSettings* settings) {
  if (!config || !settings) return Error("nil pointers where passed to SetCovertDTLSSettings");
  std::optional<webrtc::ClientHelloFingerprint> mimic;
  if (!config->Fingerprint.empty()) {
    std::string err;
    mimic = webrtc::ClientHelloFingerprint::Parse(config->Fingerprint, &err);
    if (!mimic) return Error(err);
  } else if (config->Mimic) {
    if (config->Randomize) {
      std::string err;
      mimic = webrtc::RandomRecordedClientHello(&err);
      if (!mimic) return Error(err);
    } else {
      // A mimicking hook without a loaded fingerprint keeps the ClientHello as it is.
      mimic = webrtc::ClientHelloFingerprint{};
    }
  } else if (config->Randomize) {
    settings->RandomizeClientHello(RandomSeed());
    return Error();
  } else {
    return Error();
  }
  settings->SetSRTPProtectionProfiles({1, 2, 3, 4, 5, 6, 7, 8});
  // An empty fingerprint is not passed on, so in that case only the SRTP profiles above have
  // changed.
  if (!mimic->cipherSuites.empty() || !mimic->extensions.empty() || !mimic->groups.empty() ||
      !mimic->signatureAlgorithms.empty() || !mimic->srtpProfiles.empty())
    return FromRtcError(settings->SetClientHelloFingerprint(*mimic));
  return Error();
}

// Builds a new API object on each call, for client sessions and NAT probes alike, so both use the
// same interface, port and address settings. Settings that are refused end the process instead of
// returning an error.
webrtc::RtcApi GlimmetProxy::makeWebRTCAPI() {
  webrtc::RtcSettings settings;
  settings.SetIncludeLoopbackCandidate(KeepLocalAddresses);
  if (!Interface.empty()) {
    // The filter captures its own copy of the name and so does not depend on the lifetime of this
    // object.
    std::string name = Interface;
    settings.SetInterfaceFilter([name](const std::string& iface) { return iface == name; });
  }
  // The API object reads the current interfaces itself when it is made.
  if (EphemeralMinPort != 0 && EphemeralMaxPort != 0) {
    if (auto err = settings.SetEphemeralUDPPortRange(EphemeralMinPort, EphemeralMaxPort)) {
      LogLine("Invalid port range: min > max");
      std::exit(1);
    }
  }
  if (!OutboundAddress.empty()) settings.SetNAT1To1IPs({OutboundAddress});
  settings.DisableMulticastDNS();
  settings.SetDTLSInsecureSkipHelloVerify(true);
  if (CovertDTLSConfig.Mimic || CovertDTLSConfig.Randomize || !CovertDTLSConfig.Fingerprint.empty()) {
    if (auto err = SetCovertDTLSSettings(&CovertDTLSConfig, &settings)) {
      Logf("CovertDTLS ERROR: %s", err);
      std::exit(1);
    }
  }
  return webrtc::RtcApi(std::move(settings));
}

// Runs on the calling thread until the shutdown signal ends the poll loop, or returns early with
// an error if a setting is invalid. The defaults come first because the steps after them read
// those fields.
Error GlimmetProxy::Start() {
  if (!EventDispatcher) EventDispatcher = event::NewGlimmetEventDispatcher();
  emit(event::EventOnProxyStarting());

  if (PollInterval.count() == 0) PollInterval = kDefaultPollInterval;
  if (MinPollInterval.count() == 0) MinPollInterval = kDefaultMinPollInterval;
  if (BrokerURL.empty()) BrokerURL = kDefaultBrokerURL;
  if (RelayURL.empty()) RelayURL = kDefaultRelayURL;
  if (STUNURL.empty()) STUNURL = kDefaultSTUNURL;
  if (NATProbeURL.empty()) NATProbeURL = kDefaultNATProbeURL;
  if (ProxyType.empty()) ProxyType = kDefaultProxyType;

  // Has to exist before the first session, whose callbacks use it without a null check.
  bytesLog = newBytesSyncLogger();
  if (SummaryInterval.count() > 0) {
    periodicStats = newPeriodicProxyStats(SummaryInterval, EventDispatcher, bytesLog);
    EventDispatcher->AddGlimmetEventListener(periodicStats);
  }

  auto b = newSignalingServer(BrokerURL, KeepLocalAddresses);
  if (b.err) return Errorf("error configuring broker: %s", b.err);
  broker = b.value;

  if (auto err = ParseURLLeniently(STUNURL)) return Errorf("invalid stun url: %s", err);
  if (auto err = ParseURLLeniently(RelayURL)) return Errorf("invalid default relay url: %s", err);
  if (!namematcher::IsValidRule(RelayDomainNamePattern)) return Error("invalid relay domain name pattern");

  if (EphemeralMaxPort != 0) {
    // This is the distance between the ends, so 50000 to 50100 gives 100. An unlimited capacity is
    // replaced by an estimate for the comparison, and a narrow range only causes a warning.
    uint64_t span = static_cast<uint16_t>(EphemeralMaxPort - EphemeralMinPort);
    uint64_t clients = Capacity == 0 ? kUnlimitedCapacityEstimate : Capacity;
    if (span < kPortsPerClient * clients)
      Logf(
          "Warning: ephemeral ports range seems narrow (%v-%v) for the client capacity (%v). Some client "
          "connections might fail. Please widen the port range, or limit the 'capacity'.",
          EphemeralMinPort, EphemeralMaxPort, Capacity);
  }

  config = webrtc::RtcConfiguration{};
  config.iceServers.push_back(webrtc::ICEServer{SplitAtComma(STUNURL)});

  tokens = newTokens(Capacity);

  // A failed first measurement does not stop the proxy; it polls with the type "unknown" until a
  // later measurement succeeds.
  if (auto err = checkNATType(NATProbeURL, config)) {
    Logf("Error checking NAT type: %s", err);
    setCurrentNATType("unknown");
  }
  emit(event::EventOnCurrentNATTypeDetermined(getCurrentNATType()));

  // A failed check returns before it sets a type, so the previous one stays in force. Listeners
  // hear only of changes.
  auto remeasure = task::Periodic::Make(
      NATTypeMeasurementInterval,
      [this]() -> Error {
        std::string before = getCurrentNATType();
        if (auto err = checkNATType(NATProbeURL, config)) return err;
        std::string now = getCurrentNATType();
        if (now != before) emit(event::EventOnCurrentNATTypeDetermined(now));
        return Error();
      },
      [this](const Error& err) {
        Logf("Periodic probetest failed: %s, retaining current NAT type: %s", err, getCurrentNATType());
      });
  bool remeasureStarted = false;
  if (NATTypeMeasurementInterval.count() != 0) {
    // Waits one interval first, since the type has just been measured above.
    remeasure->WaitThenStart();
    remeasureStarted = true;
  }

  auto reachability = task::ExpBackoff::Make(
      timings.reachabilityMin, timings.reachabilityMax,
      [this]() -> Error {
        Error err = checkBridgeReachability();
        // The poll loop reads this flag before each poll; while it is false, ticks pass without a
        // poll and no client is accepted.
        relayReachable = !err;
        return err;
      },
      [this](const Error& err) { Logf("Connection to bridge at %s failed: %s", RelayURL, err); });
  reachability->Start();

  pollTicker = std::make_shared<PollTicker>(PollInterval);

  // The loop polls first and waits afterwards, so a relay already known to be reachable does not
  // cost a full interval before the first poll.
  while (!shutdown->Fired()) {
    if (relayReachable.load()) {
      tokens->get();
      // get may have blocked for a long time with all slots in use, so the signal is tested again,
      // and the unused slot goes back before leaving.
      if (shutdown->Fired()) {
        tokens->ret();
        break;
      }
      runSession(genSessionID());
    }
    if (!pollTicker->Wait()) break;
    pollTicks.fetch_add(1);
  }

  pollTicker->Stop();
  // The callbacks of both tasks capture this as a plain pointer, so the tasks are closed before
  // Start returns and the caller may destroy the proxy.
  reachability->Close();
  if (remeasureStarted) remeasure->Close();
  // The sessions close on the shutdown signal; their close callbacks run on the WebRTC
  // stack's threads and must be over before the caller goes on to tear things down.
  if (!sessions->WaitIdle(timings.sessionsClose))
    Logf("Stopped with %v client sessions still closing", sessions->Live());
  return Error();
}

// ---- polls and client offers ----

void GlimmetProxy::runSession(const std::string& sid) {
  // The caller has already taken a slot for this session. Each failure path here and in offerTask
  // returns it; after a successful opening the relay handler does.
  auto reply = broker->pollOffer(sid, ProxyType, RelayDomainNamePattern, tokens->count(), getCurrentNATType());
  if (reply.err) {
    Logf("Error polling broker: %s", reply.err);
    tokens->ret();
    return;
  }
  Duration next = std::chrono::milliseconds(reply.value.NextPoll);
  // A missing or negative interval from the broker falls back to the configured one, and the
  // minimum applies last. With a minimum of 1 s, a reply of 100 ms gives 1 s.
  if (next.count() <= 0) next = PollInterval;
  if (next < MinPollInterval) next = MinPollInterval;
  // The ticker is made by Start, so it is null if a session is run without it.
  if (pollTicker) pollTicker->Reset(next);
  Logf("Poll interval set to %v", next);

  // Counted before the thread exists; otherwise WaitIdle could see zero while the thread is still
  // starting.
  auto part = std::make_shared<TrackedPart>(sessions);
  // offerTask blocks while it gathers candidates, sends the answer and waits for the client, so it
  // gets a thread of its own and polling goes on. The captured pointer keeps the proxy alive, as
  // nobody joins the thread.
  std::thread([self = shared_from_this(), r = std::move(reply.value), sid, part]() mutable {
    self->offerTask(r, sid);
    part.reset();
  }).detach();
}

void GlimmetProxy::offerTask(messages::ProxyPollResponse reply, std::string sid) {
  // An empty offer means that the poll brought no client, so the slot is free again.
  if (reply.Offer.empty()) {
    tokens->ret();
    return;
  }
  auto offer = util::DeserializeSessionDescription(reply.Offer);
  if (offer.err) {
    Logf("Error deserializing session description: %s", offer.err);
    tokens->ret();
    return;
  }
  Logf("Received offer from broker: \n\t%s", SdpForLog(offer.value.sdp));
  // A relay named by the broker is checked before any peer connection is made. An empty name skips
  // the check and goes on to the handler, which is also given the default relay URL.
  if (!reply.RelayURL.empty()) {
    if (auto err = checkIsRelayURLAcceptable(RelayDomainNamePattern, AllowProxyingToPrivateAddresses,
                                             AllowNonTLSRelay, reply.RelayURL)) {
      Logf("bad offer from broker: %v", err);
      tokens->ret();
      return;
    }
  }
  // Fired by the data channel callback and awaited below; it is the only link between the two
  // threads.
  auto dataChan = std::make_shared<OneShot>();
  auto pc = makePeerConnectionFromOffer(offer.value, dataChan, reply.RelayURL, config);
  if (pc.err) {
    Logf("error making WebRTC connection: %s", pc.err);
    tokens->ret();
    return;
  }
  RtcPeerConnectionAdapter adapter(pc.value);
  if (auto err = broker->sendAnswer(sid, adapter)) {
    Logf("error sending answer to client through broker: %s", err);
    if (auto cerr = FromRtcError(pc.value->Close())) Logf("error calling pc.Close: %v", cerr);
    tokens->ret();
    return;
  }
  // A stop ends the wait early: the client is then treated as one that never opened.
  auto waitEnd = std::chrono::steady_clock::now() + timings.dataChannel;
  bool opened = false;
  // Waits in short slices, so that a stop is noticed within about one slice and not after the
  // whole data channel timeout.
  while (!(opened = dataChan->WaitForBlocking(kOfferStopCheck)) && !shutdown->Fired() &&
         std::chrono::steady_clock::now() < waitEnd) {
  }
  // The second test catches a channel that arrived just after the last slice. Its relay handler
  // already owns the slot, and going on would return that slot twice and close a live session.
  if (opened || dataChan->Fired()) {
    LogLine("Connection successful");
    return;
  }
  LogLine("Timed out waiting for client to open data channel.");
  emit(event::EventOnProxyConnectionFailed());
  if (auto cerr = FromRtcError(pc.value->Close())) Logf("error calling pc.Close: %v", cerr);
  // No channel has arrived, so no handler was started and the slot is still held here.
  tokens->ret();
}

Result<std::shared_ptr<webrtc::RtcPeerConnection>> GlimmetProxy::makePeerConnectionFromOffer(
    const util::SessionDescription& offer, std::shared_ptr<OneShot> dataChan, const std::string& relayURL,
    const webrtc::RtcConfiguration& cfg) {
  auto api = makeWebRTCAPI();
  auto [pc, err] = api.NewPeerConnection(cfg);
  if (err || !pc) return Errorf("accept: NewPeerConnection: %s", err.value_or("no peer connection"));

  auto first = std::make_shared<std::once_flag>();
  auto taken = std::make_shared<std::atomic<bool>>(false);
  // The peer connection owns the callback below, so a strong pointer captured in it would keep the
  // connection alive through itself.
  std::weak_ptr<webrtc::RtcPeerConnection> weakPc = pc;
  auto self = shared_from_this();
  pc->OnDataChannel([self, dataChan, relayURL, weakPc, taken](std::shared_ptr<webrtc::RtcDataChannel> rtc) {
    auto dc = std::make_shared<RtcDataChannelAdapter>(rtc);
    // exchange lets exactly one channel through, even if two callbacks run at once; later channels
    // are closed straight away.
    if (taken->exchange(true)) {
      Error cerr = dc->Close();
      Logf("Discarded Subsequent Data Channel %s-%d:%v\n", dc->Label(), dc->ID(), cerr);
      return;
    }
    Logf("New Data Channel %s-%d\n", dc->Label(), dc->ID());
    // The connection is taken before the waiting offer task hears of the channel: that task
    // lets go of its reference then, and the relayed connection is what keeps it from then on.
    auto strongPc = weakPc.lock();
    // The session runs until its relay handler has finished and its close callback has run.
    auto closePart = std::make_shared<TrackedPart>(self->sessions);
    auto handlerPart = std::make_shared<TrackedPart>(self->sessions);
    // Fired only after both parts exist. The offer task may now finish and drop its own part, and
    // without these two the tracker could reach zero while the session is just beginning.
    dataChan->Fire();
    auto pipe = Pipe::Make();
    std::shared_ptr<PeerConnection> pcIface;
    if (strongPc) pcIface = std::make_shared<RtcPeerConnectionAdapter>(strongPc);
    auto conn = newWebRTCConn(pcIface, dc, pipe, self->bytesLog);
    auto remoteIP = conn->RemoteIP();
    // The channel's callbacks hold the connection weakly, since the connection is itself given the
    // channel and strong pointers both ways would form a cycle.
    std::weak_ptr<webRTCConn> weakConn = conn;

    dc->SetBufferedAmountLowThreshold(kClientBufferedAmountLowThreshold);
    dc->OnBufferedAmountLow([weakConn] {
      if (auto c = weakConn.lock()) c->SignalSendMore();
    });
    dc->OnOpen([self, dc, weakPc] {
      Logf("Data Channel %s-%d open\n", dc->Label(), dc->ID());
      self->emit(event::EventOnProxyClientConnected());
      // The rest only verifies that the configured outbound address is really in use, so there is
      // nothing to do without one.
      if (self->OutboundAddress.empty()) return;
      auto p = weakPc.lock();
      auto pair = p ? p->SelectedCandidatePair() : std::nullopt;
      if (!pair) {
        LogLine("Warning: couldn't get the selected candidate pair");
        return;
      }
      Logf("Selected Local Candidate: %s:%d", pair->local.address, pair->local.port);
      if (pair->local.address != self->OutboundAddress)
        LogLine(
            "Warning: the IP address provided by --outbound-address is not used for establishing peerconnection");
    });
    dc->OnClose([self, dc, weakConn, pipe, remoteIP, closePart] {
      // Replaced with an empty callback so that a late drain of the buffer no longer signals a
      // connection that is closing.
      dc->OnBufferedAmountLow([] {});
      auto c = weakConn.lock();
      // The relay side may already have released the connection; the event, the channel and the
      // pipe are then still dealt with.
      if (c) {
        c->CloseSendMore();
        c->LockBlocking();
      }
      Logf("Data Channel %s-%d close\n", dc->Label(), dc->ID());
      // This placeholder stays when there is no GeoIP table, no known client address or no country
      // found for it.
      std::string country = "??";
      if (self->GeoIP && remoteIP) {
        auto [name, found] = self->GeoIP->GetCountryByAddr(*remoteIP);
        if (found) country = name;
      }
      self->emit(event::EventOnProxyConnectionOver(country));
      if (c) c->ClearDataChannel();
      dc->Close();
      // Ends the client's byte stream, so the side reading the pipe is not left waiting for more
      // data.
      pipe->CloseWriter();
      if (c) c->Unlock();
    });
    dc->OnMessage([self, pipe](std::span<const uint8_t> data, bool) {
      // Blocks until the pipe has taken the bytes, which holds back further messages from the
      // client. The bytes are counted as outbound only after a successful write.
      auto n = pipe->WriteBlocking(data);
      if (n.err) {
        pipe->CloseWriter(n.err);
        return;
      }
      auto count = static_cast<int64_t>(n.value);
      // Blocking is allowed in this fallback because message callbacks do not run on the loop
      // threads.
      if (!self->bytesLog->TryAddOutbound(count)) BlockOn(self->bytesLog->AddOutbound(count));
    });

    RelayHandlerSettings settings;
    settings.defaultRelayURL = self->RelayURL;
    settings.allowPrivateAddresses = self->AllowProxyingToPrivateAddresses;
    settings.shutdown = self->shutdown;
    auto tokens = self->tokens;
    // From here on the relay handler is responsible for the slot. The callback captures just the
    // slot counter, which is all it needs.
    settings.returnSlot = [tokens] { tokens->ret(); };
    settings.handshakeTimeout = self->timings.relayHandshake;
    Spawn(RunTracked(handlerPart, datachannelHandler(settings, conn, remoteIP, relayURL)));
  });

  // Obtained before SetLocalDescription, which starts the gathering, so that its completion cannot
  // be missed.
  auto gathered = pc->GatheringCompletePromise();
  auto rtcOffer = ToRtcDescription(offer);
  Error e = rtcOffer.err;
  if (!e) e = FromRtcError(pc->SetRemoteDescription(rtcOffer.value));
  if (e) {
    if (auto cerr = FromRtcError(pc->Close()))
      Logf("unable to call pc.Close after pc.SetRemoteDescription with error: %v", cerr);
    return Errorf("accept: SetRemoteDescription: %s", e);
  }
  LogLine("Generating answer...");
  auto [answer, aerr] = pc->CreateAnswer();
  if (aerr) {
    if (auto cerr = FromRtcError(pc->Close()))
      Logf("ICE gathering has generated an error when calling pc.Close: %v", cerr);
    return Error(*aerr);
  }
  if (auto lerr = pc->SetLocalDescription(answer)) {
    if (auto cerr = FromRtcError(pc->Close())) Logf("pc.Close after setting local description returned : %v", cerr);
    return Error(*lerr);
  }
  if (!gathered->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(timings.answerGathering)))
    LogLine("ICE gathering is not yet complete, but let's send the answer before the client times out");
  // Read back from the connection, because the answer created above does not contain the
  // candidates gathered since.
  auto local = pc->LocalDescription();
  Logf("Answer: \n\t%s", SdpForLog(local ? local->sdp : std::string()));
  return pc;
}

// ---- NAT type and relay reachability ----

Result<std::string> probeURLWithInteractiveConnectivity(const std::string& probeURL, const std::string& level) {
  // Sets the InCoSim parameter to the given level and sorts the query by key. With "strict", the
  // query "z=1&InCoSim=old&a=2" becomes "InCoSim=strict&a=2&z=1", as capitals sort before small
  // letters.
  auto parsed = boost::urls::parse_uri_reference(probeURL);
  if (!parsed) return Error(Sprintf("parse %s: %s", probeURL, parsed.error().message()));
  boost::urls::url u(*parsed);
  std::vector<std::pair<std::string, std::string>> params;
  for (auto p : u.params()) {
    // Existing values are dropped, so the parameter appears only once in the result.
    if (p.key == "InCoSim") continue;
    params.emplace_back(p.key, p.has_value ? std::string(p.value) : std::string());
  }
  params.emplace_back("InCoSim", level);
  // The stable sort keeps repeated keys in their original order.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  u.params().clear();
  for (auto& [k, v] : params) u.params().append({k, v});
  return std::string(u.buffer());
}

// Probes with the strict helper first. If that connects, the type is "open" and no second probe is
// made; otherwise the moderate helper decides between "moderate" and "strict". An error in either
// probe leaves the current type unchanged.
Error GlimmetProxy::checkNATType(const std::string& probeURL, const webrtc::RtcConfiguration& cfg) {
  Logf("Checking our NAT type, contacting NAT check probe server at \"%v\"...", probeURL);
  std::string previous = getCurrentNATType();
  auto strictURL = probeURLWithInteractiveConnectivity(probeURL, "strict");
  if (strictURL.err) return Errorf("unable to constuct strict nat probe helper url: %s", strictURL.err);
  auto strict = evaluateConnectivityWithHelper(strictURL.value, cfg);
  if (strict.err)
    return Errorf("an error occurred during connectivity evaluation with strict connectivity helper: %s", strict.err);
  if (strict.value) {
    setCurrentNATType("open");
    Logf("NAT Type measurement: %v -> %v\n", previous, "open");
    return Error();
  }
  auto moderateURL = probeURLWithInteractiveConnectivity(probeURL, "moderate");
  if (moderateURL.err) return Errorf("unable to construct moderate nat probe helper url: %s", moderateURL.err);
  auto moderate = evaluateConnectivityWithHelper(moderateURL.value, cfg);
  if (moderate.err)
    return Errorf("an error occurred during connectivity evaluation with moderate connectivity helper: %s",
                  moderate.err);
  std::string now = moderate.value ? "moderate" : "strict";
  setCurrentNATType(now);
  Logf("NAT Type measurement: %v -> %v\n", previous, now);
  return Error();
}

// Makes one trial connection through the probe server. False means that no channel opened in time,
// which is a valid measurement; an error means that none could be made.
Result<bool> GlimmetProxy::evaluateConnectivityWithHelper(const std::string& probeURL,
                                                          const webrtc::RtcConfiguration& cfg) {
  Logf("Checking our NAT type, contacting NAT check probe server at \"%v\"...", probeURL);
  auto probe = newSignalingServer(probeURL, KeepLocalAddresses);
  if (probe.err) return probe.err.Wrap("Error parsing url: ");
  auto dataChan = std::make_shared<OneShot>();
  auto made = makeNewPeerConnection(dataChan, cfg);
  if (made.err) return made.err.Wrap("Error making WebRTC connection: ");
  auto pc = made.value;
  // Closes the trial connection on each way out below, including the early error returns and the
  // final wait.
  struct Closer {
    std::shared_ptr<webrtc::RtcPeerConnection> pc;
    ~Closer() {
      if (auto cerr = pc->Close()) Logf("Probetest: error calling pc.Close: %v", *cerr);
    }
  } closer{pc};

  auto local = pc->LocalDescription();
  if (!local) return Error("Error encoding probe message: no local description");
  Logf("Probetest offer: \n\t%s", SdpForLog(local->sdp));
  auto offerText = util::SerializeSessionDescription(ToUtilDescription(*local));
  if (offerText.err) return offerText.err.Wrap("Error encoding probe message: ");
  // The roles are reversed compared with a client session: here the proxy makes the offer, sent in
  // the message type that normally brings one, and the server's reply is decoded as a proxy's
  // answer.
  messages::ProxyPollResponse req;
  req.Status = "client match";
  req.Offer = offerText.value;
  auto body = req.Encode();
  if (body.err) return body.err.Wrap("Error encoding probe message: ");
  auto reply = probe.value->Post(probeURL, body.value);
  if (reply.err) return reply.err.Wrap("Error polling probe: ");
  auto answerReq = messages::DecodeProxyAnswerRequest(reply.value);
  if (answerReq.err) return answerReq.err.Wrap("Error reading probe response: ");
  auto answer = util::DeserializeSessionDescription(answerReq.value.Answer);
  if (answer.err) return answer.err.Wrap("Error setting answer: ");
  Logf("Probetest answer: \n\t%s", SdpForLog(answer.value.sdp));
  auto rtcAnswer = ToRtcDescription(answer.value);
  if (rtcAnswer.err) return rtcAnswer.err.Wrap("Error setting answer: ");
  if (auto err = pc->SetRemoteDescription(rtcAnswer.value)) return Error(*err).Wrap("Error setting answer: ");
  return dataChan->WaitForBlocking(timings.probeDataChannel);
}

Result<std::shared_ptr<webrtc::RtcPeerConnection>> GlimmetProxy::makeNewPeerConnection(
    std::shared_ptr<OneShot> dataChan, const webrtc::RtcConfiguration& cfg) {
  auto api = makeWebRTCAPI();
  auto [pc, err] = api.NewPeerConnection(cfg);
  if (err || !pc) return Errorf("accept: NewPeerConnection: %s", err.value_or("no peer connection"));
  pc->OnConnectionStateChange([](webrtc::PeerConnectionState s) {
    Logf("NAT check: WebRTC: OnConnectionStateChange: %v", webrtc::PeerConnectionStateName(s));
  });
  // Created before the offer, because an offer made without a channel would have no data section
  // to negotiate.
  auto [dc, derr] = pc->CreateDataChannel("test");
  if (derr || !dc) {
    Logf("CreateDataChannel ERROR: %s", derr.value_or("no channel"));
    pc->Close();
    return Error(derr.value_or("no channel"));
  }
  // Sharing ownership of the signal keeps it valid if the channel opens after the probe has
  // stopped waiting.
  dc->OnOpen([dataChan] {
    LogLine("WebRTC: DataChannel.OnOpen");
    dataChan->Fire();
  });
  std::weak_ptr<webrtc::RtcDataChannel> weakDc = dc;
  dc->OnClose([weakDc] {
    LogLine("WebRTC: DataChannel.OnClose");
    // The delay runs on a separate thread so that the callback returns at once. The weak pointer
    // lets the channel go away in the meantime.
    std::thread([weakDc] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      LogLine("NAT check: WebRTC: dc.Close()");
      if (auto d = weakDc.lock()) d->Close();
    }).detach();
  });
  auto [offer, oerr] = pc->CreateOffer();
  if (oerr) {
    LogLine("Failed to prepare offer " + *oerr);
    pc->Close();
    return Error(*oerr);
  }
  LogLine("Probetest: Created Offer");
  // As with the client answer, this is taken before the local description starts the gathering.
  auto gathered = pc->GatheringCompletePromise();
  if (auto lerr = pc->SetLocalDescription(offer)) {
    LogLine("Failed to apply offer " + *lerr);
    pc->Close();
    return Error(*lerr);
  }
  LogLine("Probetest: Set local description");
  // Bounded, so that a stack or STUN server that never finishes cannot hold start-up for
  // good; the offer then carries the candidates gathered so far.
  if (!gathered->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(timings.probeGathering)))
    LogLine("Probetest: ICE gathering is not yet complete, sending the offer with the candidates gathered so far");
  return pc;
}

// Tests the default relay with a full connection, made without a client address and closed again
// at once. It blocks the calling thread, and an error while closing also counts as unreachable.
Error GlimmetProxy::checkBridgeReachability() {
  RelayDialSettings dial;
  dial.handshakeTimeout = timings.relayHandshake;
  auto conn = BlockOn(connectToRelay(RelayURL, std::nullopt, dial));
  if (conn.err) return conn.err.Wrap("bridge relay is unreachable: ");
  return BlockOn(conn.value->Close());
}

}  // namespace glimmet
