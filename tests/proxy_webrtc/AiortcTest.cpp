// Our peer connection against real peers, in a private network namespace: Debian's aiortc as the
// offering and as the answering side, gathering with a port range, an interface filter, a
// one-to-one NAT address and a local STUN server (coturn).

#include "NetnsHarness.h"
#include "RtcLog.h"
#include "RtcTestUtil.h"
#include "Sdp.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <set>

using namespace glimmet::webrtc;
using namespace glimmet::webrtc::test;
using namespace std::chrono_literals;

namespace
{
	const std::string kPeerScript = std::string(ZORV_SOURCE_DIR) + "/tests/proxy_webrtc/aiortc_peer.py";

	// Talks to the Python peer in lines of JSON: descriptions pass both ways as objects with type
	// and sdp, commands go out under cmd, and events come back under event. ReadDescription and
	// WaitEvent draw on the same output through Read, and a line once read is gone, so a test has
	// to ask for things in the order the peer writes them.
	class AiortcPeer
	{
		public:
			AiortcPeer(const std::string& mode, const std::string& label = "echo"):
				m_Child({"/usr/bin/python3", kPeerScript, mode, label}, std::string(ZORV_BINARY_DIR) + "/aiortc_peer." +
					std::to_string(getpid()) + ".log")
			{
			}
			bool Started() const { return m_Child.Started(); }
			// Takes one line at most. Nullopt covers a line that did not come, text that is not
			// JSON and JSON that is not an object; the caller cannot tell these apart.
			std::optional<boost::json::object> Read(std::chrono::milliseconds timeout)
			{
				auto line = m_Child.ReadLine(timeout);
				if (!line) return std::nullopt;
				boost::system::error_code ec;
				auto v = boost::json::parse(*line, ec);
				if (ec || !v.is_object()) return std::nullopt;
				return v.as_object();
			}
			// Looks at a single line: an event that comes before the description is used up and
			// gives nullopt instead of being skipped. An object with sdp must have a type as well,
			// since at() throws on a missing key.
			std::optional<SessionDescription> ReadDescription(std::chrono::milliseconds timeout)
			{
				auto o = Read(timeout);
				if (!o || !o->contains("sdp")) return std::nullopt;
				auto type = SdpTypeFromName(std::string(o->at("type").as_string()));
				if (!type) return std::nullopt;
				return SessionDescription{*type, std::string(o->at("sdp").as_string())};
			}
			void WriteDescription(const SessionDescription& d)
			{
				boost::json::object o;
				o["type"] = SdpTypeName(d.type);
				o["sdp"] = d.sdp;
				// Serializing escapes the line breaks inside the SDP, which keeps the whole
				// description on the one line that the peer protocol needs.
				m_Child.WriteLine(boost::json::serialize(o));
			}
			// The command is pasted into the JSON as it stands, so it must hold no quotes or
			// backslashes. The tests here send close-channel and close-pc.
			void Command(const std::string& cmd) { m_Child.WriteLine("{\"cmd\": \"" + cmd + "\"}"); }
			// Reads events until one named so arrives.
			bool WaitEvent(const std::string& name, std::chrono::milliseconds timeout)
			{
				// The deadline is fixed once, so a stream of other events cannot stretch the wait
				// beyond the timeout.
				auto end = std::chrono::steady_clock::now() + timeout;
				while (std::chrono::steady_clock::now() < end)
				{
					auto o = Read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
					// Nullopt ends the wait even if time is left, because Read gives the same
					// result for a timeout and for a line that is not a JSON object.
					if (!o) return false;
					if (o->contains("event") && o->at("event").as_string() == name) return true;
				}
				return false;
			}

		private:
			Child m_Child;
	};

	// One namespace serves the whole suite, so interfaces, routes and nft tables that a test adds
	// are still there for the next one unless it deletes them. Tests that add some therefore
	// delete them at their end.
	class NetnsWebRTC: public ::testing::Test
	{
		protected:
			static void SetUpTestSuite()
			{
				if (std::getenv("GLIMMET_RTC_DEBUG")) SetRtcLogLevel(RtcLogLevel::Debug);
				s_Ns = new Netns("p2");
			}
			static void TearDownTestSuite()
			{
				delete s_Ns;
				s_Ns = nullptr;
			}
			void SetUp() override
			{
				// Skipping in SetUp keeps gtest from running the test body, so the tests may take
				// a working namespace for granted.
				if (!s_Ns->Ok()) GTEST_SKIP() << "needs root to make a network namespace";
			}
			// A new namespace has just the loopback interface, so without loopback candidates a
			// test that adds no interfaces would have nothing to connect over.
			static RtcSettings Settings()
			{
				RtcSettings s;
				s.SetIncludeLoopbackCandidate(true);
				return s;
			}
			static Netns* s_Ns;
	};
	Netns* NetnsWebRTC::s_Ns = nullptr;

	std::shared_ptr<OneShot> OpenSignal(const std::shared_ptr<RtcDataChannel>& ch)
	{
		auto opened = std::make_shared<OneShot>();
		// The handler holds its own reference to the signal, so it stays valid when the caller
		// keeps only a temporary, as in OpenSignal(ch)->WaitFor(10s).
		ch->OnOpen([opened] { opened->Fire(); });
		return opened;
	}

	// Sends size random bytes in chunks and checks that the echo is byte-exact.
	void EchoCheck(const std::shared_ptr<RtcDataChannel>& ch, size_t size, size_t chunk = 16384)
	{
		// The sink is shared with the handler, which stays installed on the channel after this
		// function has returned.
		auto received = std::make_shared<ByteSink>();
		ch->OnMessage([received](const DataChannelMessage& m) { received->Add(m); });
		std::vector<uint8_t> data(size);
		RAND_bytes(data.data(), static_cast<int>(data.size()));
		// 1 << 20 bytes go out as 64 messages of 16384, and 65536 bytes as 4. The pause above 4
		// MiB of buffered data matters for larger sizes than these.
		for (size_t off = 0; off < data.size(); off += chunk)
		{
			while (ch->BufferedAmount() > 4 * 1024 * 1024) std::this_thread::sleep_for(1ms);
			// The last piece is shortened when size is not a multiple of chunk. A failed ASSERT
			// leaves this helper only; the calling test carries on with its next line.
			ASSERT_FALSE(ch->Send(data.data() + off, std::min(chunk, data.size() - off)));
		}
		ASSERT_TRUE(received->WaitFor(data.size(), 60s)) << "echoed " << received->Bytes().size() << " of " << size;
		auto got = received->Bytes();
		ASSERT_EQ(got.size(), data.size());
		EXPECT_TRUE(got == data) << "echo differs";
	}

	// We answer an aiortc offer (so we are the DTLS client); returns our connection and the channel.
	struct Answered
	{
		// Null when no offer came or no connection could be made. It outlives the RtcApi that made
		// it, which is local to AnswerAiortc.
		std::shared_ptr<RtcPeerConnection> pc;
		// Null when no channel arrived in time. AnswerAiortc does not count that as a failure, so
		// the caller has to check it.
		std::shared_ptr<RtcDataChannel> ch;
	};
	// Plays the answering half of the exchange: read the offer, apply it, answer, gather, send the
	// answer back and wait for the channel. The description is sent once, with no candidates
	// following later, so gathering has to finish first. Failures use EXPECT and an early return
	// because gtest's ASSERT macros work only in functions returning void.
	Answered AnswerAiortc(AiortcPeer& peer, RtcSettings settings, std::function<void(std::string&)> tamperOffer = nullptr,
		std::chrono::milliseconds arrival = 20s)
	{
		Answered a;
		auto offer = peer.ReadDescription(30s);
		EXPECT_TRUE(offer);
		if (!offer) return a;
		EXPECT_EQ(offer->type, SdpType::Offer);
		// The change is made to our copy of the offer, before it is applied; the peer goes on with
		// what it really sent.
		if (tamperOffer) tamperOffer(offer->sdp);
		RtcApi api(std::move(settings));
		auto [pc, err] = api.NewPeerConnection({});
		EXPECT_FALSE(err);
		if (!pc) return a;
		a.pc = pc;
		auto arrived = std::make_shared<Waiter<std::shared_ptr<RtcDataChannel>>>();
		// Installed before the descriptions are set, so that a channel arriving early is kept in
		// the waiter until Take asks for it.
		pc->OnDataChannel([arrived](std::shared_ptr<RtcDataChannel> ch) { arrived->Put(ch); });
		EXPECT_FALSE(pc->SetRemoteDescription(*offer));
		auto [answer, e2] = pc->CreateAnswer();
		EXPECT_FALSE(e2);
		// Asked for before SetLocalDescription, which is what sets gathering going, so the wait
		// covers the whole of it.
		auto gathered = pc->GatheringCompletePromise();
		EXPECT_FALSE(pc->SetLocalDescription(answer));
		EXPECT_TRUE(gathered->WaitFor(10s));
		// The local description is read again here because answer was created before gathering and
		// so cannot carry the candidates found since.
		peer.WriteDescription(*pc->LocalDescription());
		if (auto ch = arrived->Take(arrival)) a.ch = *ch;
		return a;
	}

	// An empty result may mean SDP that does not parse, SDP without a data section, or a section
	// without candidates.
	std::vector<IceCandidate> CandidatesOf(const std::string& sdpText)
	{
		auto sdp = Sdp::Parse(sdpText);
		if (!sdp) return {};
		auto info = ReadDataMedia(*sdp);
		return info ? info->candidates : std::vector<IceCandidate>{};
	}

	// Gathers an offer with the settings and returns its candidates.
	std::vector<IceCandidate> GatherOffer(RtcSettings settings, const RtcConfiguration& config = {})
	{
		RtcApi api(std::move(settings));
		auto [pc, err] = api.NewPeerConnection(config);
		EXPECT_FALSE(err);
		if (!pc) return {};
		// The channel gives the offer a data section; candidates are listed within a media
		// section, so without one CandidatesOf would find none.
		pc->CreateDataChannel("test");
		auto [offer, e2] = pc->CreateOffer();
		auto gathered = pc->GatheringCompletePromise();
		EXPECT_FALSE(pc->SetLocalDescription(offer));
		EXPECT_TRUE(gathered->WaitFor(10s));
		auto c = CandidatesOf(pc->LocalDescription()->sdp);
		pc->Close();
		return c;
	}
}

TEST_F(NetnsWebRTC, AiortcOffersWeAnswerAsDtlsClientAndEcho1MB)
{
	AiortcPeer peer("offer", "echo");
	ASSERT_TRUE(peer.Started());
	auto a = AnswerAiortc(peer, Settings());
	ASSERT_TRUE(a.ch) << "no data channel from aiortc";
	EXPECT_EQ(a.ch->Label(), "echo");
	ASSERT_TRUE(OpenSignal(a.ch)->WaitFor(10s));
	EXPECT_EQ(a.pc->ConnectionState(), PeerConnectionState::Connected);
	// aiortc offered and is the DTLS server, so its channel has an odd stream id
	ASSERT_TRUE(a.ch->ID());
	EXPECT_EQ(*a.ch->ID() % 2, 1);
	auto pair = a.pc->SelectedCandidatePair();
	ASSERT_TRUE(pair);
	EXPECT_EQ(pair->remote.address, "127.0.0.2");
	EchoCheck(a.ch, 1 << 20);
	EXPECT_FALSE(a.pc->Close());
}

TEST_F(NetnsWebRTC, WeOfferAiortcAnswersWeAreDtlsServerAndEcho1MB)
{
	RtcApi api(Settings());
	auto [pc, err] = api.NewPeerConnection({});
	ASSERT_TRUE(pc);
	auto [ch, e1] = pc->CreateDataChannel("test");
	ASSERT_TRUE(ch);
	// Set before the offer is even created, so the opening cannot come before the handler.
	auto opened = OpenSignal(ch);
	auto [offer, e2] = pc->CreateOffer();
	ASSERT_FALSE(e2);
	auto gathered = pc->GatheringCompletePromise();
	ASSERT_FALSE(pc->SetLocalDescription(offer));
	ASSERT_TRUE(gathered->WaitFor(10s));
	// The peer is started once our offer is complete, since in this mode the description written
	// to it comes first and its answer is read after.
	AiortcPeer peer("answer");
	peer.WriteDescription(*pc->LocalDescription());
	auto answer = peer.ReadDescription(30s);
	ASSERT_TRUE(answer);
	EXPECT_EQ(answer->type, SdpType::Answer);
	EXPECT_NE(answer->sdp.find("a=setup:active"), std::string::npos); // aiortc is the DTLS client
	ASSERT_FALSE(pc->SetRemoteDescription(*answer));
	ASSERT_TRUE(opened->WaitFor(20s));
	EXPECT_EQ(*ch->ID() % 2, 1); // we are the DTLS server: odd stream
	EchoCheck(ch, 1 << 20);
	EXPECT_FALSE(pc->Close());
}

TEST_F(NetnsWebRTC, CloseOfAChannelPropagatesBothWays)
{
	// ours to aiortc
	{
		AiortcPeer peer("offer", "one");
		auto a = AnswerAiortc(peer, Settings());
		ASSERT_TRUE(a.ch);
		ASSERT_TRUE(OpenSignal(a.ch)->WaitFor(10s));
		auto closed = std::make_shared<OneShot>();
		a.ch->OnClose([closed] { closed->Fire(); });
		EXPECT_FALSE(a.ch->Close());
		// Both ends are checked: the peer has to report the closing, and our own OnClose has to
		// fire although we asked for the close ourselves.
		EXPECT_TRUE(peer.WaitEvent("channel-closed", 10s));
		EXPECT_TRUE(closed->WaitFor(10s));
		a.pc->Close();
	}
	// aiortc's to us
	{
		AiortcPeer peer("offer", "two");
		auto a = AnswerAiortc(peer, Settings());
		ASSERT_TRUE(a.ch);
		ASSERT_TRUE(OpenSignal(a.ch)->WaitFor(10s));
		auto closed = std::make_shared<OneShot>();
		a.ch->OnClose([closed] { closed->Fire(); });
		peer.Command("close-channel");
		EXPECT_TRUE(closed->WaitFor(10s));
		// Read after OnClose has fired, so the state has to be Closed by the time the handler
		// runs, or very soon after.
		EXPECT_EQ(a.ch->ReadyState(), DataChannelState::Closed);
		a.pc->Close();
	}
}

TEST_F(NetnsWebRTC, PeerConnectionClosedByAiortcClosesOurChannel)
{
	AiortcPeer peer("offer", "echo");
	auto a = AnswerAiortc(peer, Settings());
	ASSERT_TRUE(a.ch);
	ASSERT_TRUE(OpenSignal(a.ch)->WaitFor(10s));
	auto closed = std::make_shared<OneShot>();
	a.ch->OnClose([closed] { closed->Fire(); });
	// This ends the whole connection and not just the channel, so the test shows that losing the
	// connection reaches the channel's OnClose.
	peer.Command("close-pc");
	EXPECT_TRUE(closed->WaitFor(15s));
	a.pc->Close();
}

TEST_F(NetnsWebRTC, PeerCertificateNotMatchingItsFingerprintIsRefused)
{
	AiortcPeer peer("offer", "echo");
	// The 5 s is the wait for a channel that should not come, so a passing run spends it in full;
	// the default of 20 s would only make the test slower.
	auto a = AnswerAiortc(peer, Settings(), [](std::string& sdp) {
		auto pos = sdp.find("a=fingerprint:sha-256 ");
		ASSERT_NE(pos, std::string::npos);
		// The searched text is 22 characters long, so pos now stands on the first hex digit of the
		// fingerprint.
		pos += 22;
		// The new digit differs from the old one and is still valid hex: 3F becomes AF, and A7
		// becomes B7. The SDP still parses, and the mismatch shows only when the certificate is
		// compared.
		sdp[pos] = sdp[pos] == 'A' ? 'B' : 'A';
	}, 5s);
	EXPECT_FALSE(a.ch);
	ASSERT_TRUE(a.pc);
	// A missing channel could also mean a slow connection, so the test waits for the Failed state
	// as well.
	EXPECT_TRUE(WaitUntil([&] { return a.pc->ConnectionState() == PeerConnectionState::Failed; }, 15s));
	a.pc->Close();
}

TEST_F(NetnsWebRTC, CandidatePortsLieInsideTheConfiguredRange)
{
	auto settings = Settings();
	ASSERT_FALSE(settings.SetEphemeralUDPPortRange(42000, 42004));
	AiortcPeer peer("offer", "echo");
	auto a = AnswerAiortc(peer, settings);
	ASSERT_TRUE(a.pc);
	auto candidates = CandidatesOf(a.pc->LocalDescription()->sdp);
	ASSERT_FALSE(candidates.empty());
	for (const auto& c: candidates)
	{
		EXPECT_GE(c.port, 42000) << c.ToAttributeValue();
		EXPECT_LE(c.port, 42004) << c.ToAttributeValue();
	}
	ASSERT_TRUE(a.ch);
	ASSERT_TRUE(OpenSignal(a.ch)->WaitFor(10s));
	EchoCheck(a.ch, 65536);
	// The checks above cover the ports we announced; this one covers the port that the traffic
	// really uses.
	auto pair = a.pc->SelectedCandidatePair();
	ASSERT_TRUE(pair);
	EXPECT_GE(pair->local.port, 42000);
	EXPECT_LE(pair->local.port, 42004);
	a.pc->Close();
}

TEST_F(NetnsWebRTC, InterfaceFilterKeepsOnlyTheNamedInterface)
{
	// two more interfaces inside the namespace (a veth pair whose both ends stay there), with
	// documentation addresses (RFC 5737)
	s_Ns->Exec("ip link del glmveth0");
	ASSERT_EQ(s_Ns->Exec("ip link add glmveth0 type veth peer name glmveth1"), 0);
	ASSERT_EQ(s_Ns->Exec("ip addr add 192.0.2.1/24 dev glmveth0"), 0);
	ASSERT_EQ(s_Ns->Exec("ip addr add 192.0.2.2/24 dev glmveth1"), 0);
	ASSERT_EQ(s_Ns->Exec("ip link set glmveth0 up"), 0);
	ASSERT_EQ(s_Ns->Exec("ip link set glmveth1 up"), 0);
	// A set drops the order of the candidates and merges several with the same address, so the
	// comparison is about addresses alone.
	auto addresses = [](const std::vector<IceCandidate>& cs) {
		std::set<std::string> a;
		for (const auto& c: cs) a.insert(c.address);
		return a;
	};
	struct Case
	{
		const char* name;
		std::string interfaceName;
		bool loopback;
		// Compared exactly: an extra address, such as an IPv6 link-local one, fails the case just
		// as a missing one does.
		std::set<std::string> expected;
	} cases[] = {
		{"only the named interface", "glmveth0", true, {"192.0.2.1"}},
		{"only the other one", "glmveth1", false, {"192.0.2.2"}},
		{"only loopback", "lo", true, {"127.0.0.1", "127.0.0.2", "::1"}},
		{"loopback named but not kept", "lo", false, {}},
		{"all interfaces, no loopback", "", false, {"192.0.2.1", "192.0.2.2"}},
	};
	for (const auto& c: cases)
	{
		RtcSettings s;
		s.SetIncludeLoopbackCandidate(c.loopback);
		// An empty name stands for no filter at all, which differs from a filter that matches
		// nothing.
		if (!c.interfaceName.empty())
		{
			std::string name = c.interfaceName;
			s.SetInterfaceFilter([name](const std::string& n) { return n == name; });
		}
		EXPECT_EQ(addresses(GatherOffer(s)), c.expected) << c.name;
	}
	// Removing one end of a veth pair removes the other too, so this clears both interfaces for
	// the tests that follow.
	s_Ns->Exec("ip link del glmveth0");
}

TEST_F(NetnsWebRTC, OneToOneNatAddressAppearsAsServerReflexive)
{
	auto settings = Settings();
	settings.SetNAT1To1IPs({"198.51.100.7"});
	settings.SetInterfaceFilter([](const std::string& n) { return n == "lo"; });
	auto candidates = GatherOffer(settings);
	std::vector<IceCandidate> hosts, srflx;
	// Whatever is not a host candidate lands in srflx, so a candidate of another type is caught by
	// the type check in the loop.
	for (const auto& c: candidates) (c.type == "host" ? hosts : srflx).push_back(c);
	ASSERT_FALSE(hosts.empty());
	ASSERT_EQ(srflx.size(), hosts.size());
	for (size_t i = 0; i < hosts.size(); i++)
	{
		EXPECT_EQ(srflx[i].type, "srflx");
		EXPECT_EQ(srflx[i].address, "198.51.100.7");
		EXPECT_EQ(srflx[i].port, hosts[i].port);
		EXPECT_EQ(srflx[i].relatedAddress, hosts[i].address);
		EXPECT_EQ(srflx[i].relatedPort, hosts[i].port);
		EXPECT_LT(srflx[i].priority, hosts[i].priority);
	}
}

TEST_F(NetnsWebRTC, LocalStunServerGivesAServerReflexiveCandidate)
{
	// coturn on 127.0.0.1:3478; STUN requests leave through a source NAT so that the mapped
	// address differs from the host address
	ASSERT_EQ(s_Ns->Exec("nft add table ip glmnat"), 0);
	ASSERT_EQ(s_Ns->Exec("nft 'add chain ip glmnat post { type nat hook postrouting priority 100 ; }'"), 0);
	ASSERT_EQ(s_Ns->Exec("nft add rule ip glmnat post ip daddr 127.0.0.1 udp dport 3478 snat to 127.0.0.3:50000-50100"), 0);
	Child coturn({"/usr/bin/turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=3478", "--stun-only", "--no-cli",
		"--no-tls", "--no-dtls", "--no-tcp", "--simple-log", "--log-file=stdout"});
	ASSERT_TRUE(coturn.Started());
	RtcConfiguration config;
	config.iceServers.push_back({{"stun:127.0.0.1:3478"}});
	auto settings = Settings();
	settings.SetInterfaceFilter([](const std::string& n) { return n == "lo"; });
	std::vector<IceCandidate> srflx, hosts;
	// coturn needs a moment to open its listener: a few rounds at most
	for (int round = 0; round < 10 && srflx.empty(); round++)
	{
		// Each round gathers on a new connection with ports of its own, so hosts from an earlier
		// round must not be matched against this round's reflexive candidates.
		hosts.clear();
		for (const auto& c: GatherOffer(settings, config)) (c.type == "srflx" ? srflx : hosts).push_back(c);
		if (srflx.empty()) std::this_thread::sleep_for(300ms);
	}
	ASSERT_FALSE(srflx.empty());
	for (const auto& s: srflx)
	{
		EXPECT_EQ(s.address, "127.0.0.3");
		EXPECT_GE(s.port, 50000);
		EXPECT_LE(s.port, 50100);
		// its base is one of our IPv4 host candidates
		EXPECT_TRUE(std::any_of(hosts.begin(), hosts.end(), [&](const IceCandidate& h) {
			return h.address == s.relatedAddress && h.port == s.relatedPort;
		})) << s.ToAttributeValue();
	}
	// The namespace is shared, so the source NAT rule would otherwise go on rewriting packets in
	// later tests.
	s_Ns->Exec("nft delete table ip glmnat");
}

TEST_F(NetnsWebRTC, DisguisedClientHelloStillConnects)
{
	// what a mimicking set-up does: a recorded fingerprint, then the SRTP profiles 1 to 8
	struct Case
	{
		const char* name;
		std::function<void(RtcSettings&)> setup;
	} cases[] = {
		{"recorded fingerprint", [](RtcSettings& s) {
			 auto f = RandomRecordedClientHello();
			 // A failed ASSERT here leaves the lambda only, and the loop still goes on to connect
			 // with these settings.
			 ASSERT_TRUE(f);
			 ASSERT_FALSE(s.SetClientHelloFingerprint(*f));
			 EXPECT_EQ(s.SetSRTPProtectionProfiles({1, 2, 3, 4, 5, 6, 7, 8}), (std::vector<uint16_t>{3, 4, 5, 6}));
		 }},
		{"randomised", [](RtcSettings& s) { s.RandomizeClientHello(7); }},
	};
	for (const auto& c: cases)
	{
		// Fresh settings for each case, so the fingerprint of the first does not carry over into
		// the second.
		auto settings = Settings();
		c.setup(settings);
		// The peer offers so that we are the DTLS client, the side that sends the ClientHello
		// under test.
		AiortcPeer peer("offer", "echo");
		auto a = AnswerAiortc(peer, settings);
		ASSERT_TRUE(a.ch) << c.name;
		ASSERT_TRUE(OpenSignal(a.ch)->WaitFor(10s)) << c.name;
		EchoCheck(a.ch, 65536);
		a.pc->Close();
	}
}

TEST_F(NetnsWebRTC, StunServerThatNeverAnswersDoesNotHoldTheGatheringLong)
{
	// the default route leads into a veth pair inside the namespace: requests to the STUN server vanish
	s_Ns->Exec("ip link del glmveth0");
	ASSERT_EQ(s_Ns->Exec("ip link add glmveth0 type veth peer name glmveth1"), 0);
	ASSERT_EQ(s_Ns->Exec("ip addr add 192.0.2.1/24 dev glmveth0"), 0);
	ASSERT_EQ(s_Ns->Exec("ip link set glmveth0 up"), 0);
	ASSERT_EQ(s_Ns->Exec("ip link set glmveth1 up"), 0);
	ASSERT_EQ(s_Ns->Exec("ip route add default via 192.0.2.2 dev glmveth0"), 0);
	RtcConfiguration config;
	config.iceServers.push_back({{"stun:198.51.100.1:3478"}});
	auto start = std::chrono::steady_clock::now();
	auto candidates = GatherOffer(Settings(), config);
	auto took = std::chrono::steady_clock::now() - start;
	EXPECT_FALSE(candidates.empty());
	// GatherOffer itself allows 10 s, so this is the tighter bound.
	EXPECT_LT(took, 6s); // libnice gives up on the server after a few retransmissions
	for (const auto& c: candidates) EXPECT_EQ(c.type, "host");
	// The default route goes away together with the interface it points to.
	s_Ns->Exec("ip link del glmveth0");
}
