// Two of our own peer connections talking over loopback in this process.

#include "RtcTestUtil.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>

using namespace glimmet::webrtc;
using namespace glimmet::webrtc::test;

namespace
{
	// Both peers and both ends of one data channel. remote stays null when the channel did not
	// arrive in time, so tests check it before they use it.
	struct Pair
	{
		std::shared_ptr<RtcPeerConnection> offerer, answerer;
		std::shared_ptr<RtcDataChannel> local;  // created by the offerer
		std::shared_ptr<RtcDataChannel> remote; // arrived at the answerer
	};

	// Offer/answer between two of our peers; the answerer's channel arrives through OnDataChannel.
	Pair Connect(RtcSettings settings = LoopbackSettings(), const std::string& label = "test",
		std::function<void(std::string&)> tamperAnswer = nullptr, std::chrono::milliseconds arrival = std::chrono::seconds(10))
	{
		// EXPECT is used here because ASSERT returns without a value and cannot stand in a
		// function that returns a Pair. A failed step is recorded, and a Pair that is not filled
		// in goes back to the test.
		Pair p;
		RtcApi api(settings);
		auto [a, e1] = api.NewPeerConnection({});
		auto [b, e2] = api.NewPeerConnection({});
		EXPECT_FALSE(e1);
		EXPECT_FALSE(e2);
		if (!a || !b) return p;
		p.offerer = a;
		p.answerer = b;
		// Owned by the handler too, because the channel may arrive after Take has timed out and
		// this function has returned.
		auto arrived = std::make_shared<Waiter<std::shared_ptr<RtcDataChannel>>>();
		b->OnDataChannel([arrived](std::shared_ptr<RtcDataChannel> ch) { arrived->Put(ch); });
		// Created before the offer, so that the offer already has a data channel section to
		// negotiate.
		auto [ch, e3] = a->CreateDataChannel(label);
		EXPECT_FALSE(e3);
		p.local = ch;
		auto [offer, e4] = a->CreateOffer();
		EXPECT_FALSE(e4);
		// The promise is taken before SetLocalDescription starts gathering. The description is
		// then read again from the peer, because candidates are exchanged only inside the SDP here
		// and the offer from CreateOffer was made before gathering.
		auto g1 = a->GatheringCompletePromise();
		EXPECT_FALSE(a->SetLocalDescription(offer));
		EXPECT_TRUE(g1->WaitFor(std::chrono::seconds(5)));
		EXPECT_FALSE(b->SetRemoteDescription(*a->LocalDescription()));
		auto [answer, e5] = b->CreateAnswer();
		EXPECT_FALSE(e5);
		auto g2 = b->GatheringCompletePromise();
		EXPECT_FALSE(b->SetLocalDescription(answer));
		EXPECT_TRUE(g2->WaitFor(std::chrono::seconds(5)));
		// A copy, so tampering changes what the offerer is told and leaves the answerer's own
		// description as it was.
		auto finalAnswer = *b->LocalDescription();
		if (tamperAnswer) tamperAnswer(finalAnswer.sdp);
		EXPECT_FALSE(a->SetRemoteDescription(finalAnswer));
		auto got = arrived->Take(arrival);
		if (got) p.remote = *got;
		return p;
	}
}

TEST(LoopbackPeers, OpenEchoAndCloseBothWays)
{
	auto p = Connect();
	ASSERT_TRUE(p.remote);
	EXPECT_EQ(p.remote->Label(), "test");
	// the answerer is the DTLS client: even stream ids for its channels, odd for the offerer's
	ASSERT_TRUE(p.local->ID());
	EXPECT_EQ(*p.local->ID() % 2, 1);
	auto opened = std::make_shared<OneShot>();
	// The channel may already be open by now, so this wait needs OnOpen to call a handler that is
	// set late.
	p.local->OnOpen([opened] { opened->Fire(); });
	ASSERT_TRUE(opened->WaitFor(std::chrono::seconds(10)));

	// echo on the answerer
	std::weak_ptr<RtcDataChannel> weakRemote = p.remote;
	p.remote->OnMessage([weakRemote](const DataChannelMessage& m) {
		auto remote = weakRemote.lock();
		if (!remote) return;
		if (m.isString)
			remote->SendText(std::string(m.data.begin(), m.data.end()));
		else
			remote->Send(m.data);
	});
	auto received = std::make_shared<ByteSink>();
	p.local->OnMessage([received](const DataChannelMessage& m) { received->Add(m); });
	std::vector<uint8_t> data(1 << 20);
	RAND_bytes(data.data(), static_cast<int>(data.size()));
	// 1 MiB goes out as 64 messages of 16 KiB, and the echo has to bring back the same bytes in
	// the same order.
	for (size_t off = 0; off < data.size(); off += 16384)
		ASSERT_FALSE(p.local->Send(data.data() + off, std::min<size_t>(16384, data.size() - off)));
	ASSERT_TRUE(received->WaitFor(data.size(), std::chrono::seconds(20)));
	EXPECT_TRUE(received->Bytes() == data);

	// text and empty messages keep their kind
	size_t before = received->Count();
	ASSERT_FALSE(p.local->SendText("hello"));
	ASSERT_FALSE(p.local->SendText(""));
	ASSERT_FALSE(p.local->Send(nullptr, 0));
	ASSERT_TRUE(received->WaitForMessages(before + 3, std::chrono::seconds(5)));
	auto last = received->LastMessages(3);
	EXPECT_TRUE(last[0].isString);
	EXPECT_EQ(std::string(last[0].data.begin(), last[0].data.end()), "hello");
	EXPECT_TRUE(last[1].isString);
	EXPECT_TRUE(last[1].data.empty());
	EXPECT_FALSE(last[2].isString);
	EXPECT_TRUE(last[2].data.empty());

	// closing one end closes the other (stream reset)
	auto closedLocal = std::make_shared<OneShot>();
	auto closedRemote = std::make_shared<OneShot>();
	p.local->OnClose([closedLocal] { closedLocal->Fire(); });
	p.remote->OnClose([closedRemote] { closedRemote->Fire(); });
	EXPECT_FALSE(p.remote->Close());
	EXPECT_TRUE(closedRemote->WaitFor(std::chrono::seconds(5)));
	EXPECT_TRUE(closedLocal->WaitFor(std::chrono::seconds(5)));
	EXPECT_EQ(p.local->ReadyState(), DataChannelState::Closed);
	EXPECT_TRUE(p.local->Send(data.data(), 10).has_value());

	EXPECT_FALSE(p.offerer->Close());
	EXPECT_FALSE(p.answerer->Close());
	EXPECT_FALSE(p.offerer->Close()); // a second close does nothing
}

TEST(LoopbackPeers, PeerConnectionCloseReachesThePeer)
{
	auto p = Connect();
	ASSERT_TRUE(p.remote);
	auto closedRemote = std::make_shared<OneShot>();
	// Set on the answerer's side, whose own peer connection is closed only after the wait for this
	// event: it has to come from the offerer's Close.
	p.remote->OnClose([closedRemote] { closedRemote->Fire(); });
	auto opened = std::make_shared<OneShot>();
	p.local->OnOpen([opened] { opened->Fire(); });
	ASSERT_TRUE(opened->WaitFor(std::chrono::seconds(10)));
	EXPECT_FALSE(p.offerer->Close());
	EXPECT_TRUE(closedRemote->WaitFor(std::chrono::seconds(5)));
	EXPECT_FALSE(p.answerer->Close());
}

TEST(LoopbackPeers, BufferedAmountLowFiresAfterTheThresholdWasCrossed)
{
	auto p = Connect();
	ASSERT_TRUE(p.remote);
	auto opened = std::make_shared<OneShot>();
	p.local->OnOpen([opened] { opened->Fire(); });
	ASSERT_TRUE(opened->WaitFor(std::chrono::seconds(10)));
	// the receiver holds back the first message, so SCTP's window fills and our queue grows
	auto release = std::make_shared<OneShot>();
	auto received = std::make_shared<ByteSink>();
	p.remote->OnMessage([release, received](const DataChannelMessage& m) {
		// Blocks the delivery of messages until release fires; calls after that have to pass
		// straight through.
		release->Wait();
		received->Add(m);
	});
	const uint64_t threshold = 262144;
	p.local->SetBufferedAmountLowThreshold(threshold);
	auto low = std::make_shared<std::atomic<int>>(0);
	auto lowAmount = std::make_shared<std::atomic<uint64_t>>(0);
	auto ch = p.local;
	p.local->OnBufferedAmountLow([low, lowAmount, ch] {
		// The amount is stored before the count goes up, so a test that sees a new count also sees
		// the amount from that firing or a later one.
		lowAmount->store(ch->BufferedAmount());
		(*low)++;
	});
	std::vector<uint8_t> chunk(65536, 0x5A);
	const size_t total = 8 * 1024 * 1024;
	uint64_t maxBuffered = 0;
	for (size_t sent = 0; sent < total; sent += chunk.size())
	{
		ASSERT_FALSE(p.local->Send(chunk));
		maxBuffered = std::max(maxBuffered, p.local->BufferedAmount());
	}
	// 8 MiB went in as 128 chunks against a threshold of 256 KiB. The queue has to rise above the
	// threshold, or falling below it later would prove nothing.
	EXPECT_GT(maxBuffered, threshold);
	// once SCTP's window and the receiver's queue are full, nothing drains while the receiver is held
	ASSERT_TRUE(WaitUntil([&] {
		// Two equal readings 100 ms apart are taken as the standstill.
		uint64_t before = p.local->BufferedAmount();
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		return p.local->BufferedAmount() == before;
	}, std::chrono::seconds(10)));
	// The event may have fired already while the queue was still moving, so later checks compare
	// with this count and not with zero.
	int lowBefore = *low;
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_EQ(*low, lowBefore);
	EXPECT_GT(p.local->BufferedAmount(), threshold);
	release->Fire();
	ASSERT_TRUE(received->WaitFor(total, std::chrono::seconds(30)));
	EXPECT_TRUE(WaitUntil([&] { return *low > lowBefore; }, std::chrono::seconds(5)));
	EXPECT_LE(lowAmount->load(), threshold);
	EXPECT_EQ(p.local->BufferedAmount(), 0u);
	p.offerer->Close();
	p.answerer->Close();
}

TEST(LoopbackPeers, CertificateNotMatchingItsFingerprintIsRefused)
{
	// the answer's fingerprint is changed in one byte: the offerer (DTLS server) must refuse the client
	auto p = Connect(LoopbackSettings(), "test", [](std::string& sdp) {
		auto pos = sdp.find("a=fingerprint:sha-256 ");
		ASSERT_NE(pos, std::string::npos);
		// 22 is the length of the searched text, so pos lands on the first hex digit. Swapping it
		// for another hex digit keeps the SDP well formed: 3F becomes AF, AF becomes BF.
		pos += 22;
		sdp[pos] = sdp[pos] == 'A' ? 'B' : 'A';
	}, std::chrono::seconds(3));
	// The channel must not have arrived in the 3 seconds Connect waited, and the offerer then has
	// to report Failed without being closed.
	EXPECT_FALSE(p.remote);
	ASSERT_TRUE(p.offerer);
	EXPECT_TRUE(WaitUntil([&] { return p.offerer->ConnectionState() == PeerConnectionState::Failed; }, std::chrono::seconds(10)));
	EXPECT_NE(p.offerer->ConnectionState(), PeerConnectionState::Connected);
	p.offerer->Close();
	p.answerer->Close();
}

TEST(LoopbackPeers, SendChecksStateAndSize)
{
	auto p = Connect();
	ASSERT_TRUE(p.remote);
	auto opened = std::make_shared<OneShot>();
	p.local->OnOpen([opened] { opened->Fire(); });
	ASSERT_TRUE(opened->WaitFor(std::chrono::seconds(10)));
	// our a=max-message-size is 262144
	std::vector<uint8_t> big(262145);
	// One byte over the limit is refused with an error; after pop_back the message is exactly
	// 262144 bytes and has to go through whole.
	EXPECT_TRUE(p.local->Send(big).has_value());
	big.pop_back();
	auto received = std::make_shared<ByteSink>();
	p.remote->OnMessage([received](const DataChannelMessage& m) { received->Add(m); });
	EXPECT_FALSE(p.local->Send(big));
	EXPECT_TRUE(received->WaitFor(big.size(), std::chrono::seconds(10)));
	EXPECT_EQ(received->Count(), 1u); // one message, reassembled
	p.offerer->Close();
	p.answerer->Close();
}

TEST(LoopbackPeers, HelloVerifyRequestRoundTripWhenAsked)
{
	// by default the DTLS server skips the cookie exchange; asked for, it still connects
	auto settings = LoopbackSettings();
	// The server now answers the first ClientHello with a cookie, and the client has to send a
	// second one that carries it.
	settings.SetDTLSInsecureSkipHelloVerify(false);
	auto p = Connect(settings);
	ASSERT_TRUE(p.remote);
	auto opened = std::make_shared<OneShot>();
	p.local->OnOpen([opened] { opened->Fire(); });
	EXPECT_TRUE(opened->WaitFor(std::chrono::seconds(10)));
	p.offerer->Close();
	p.answerer->Close();
}

TEST(LoopbackPeers, ChannelsFromBothSidesAndAfterConnecting)
{
	auto p = Connect();
	ASSERT_TRUE(p.remote);
	auto opened = std::make_shared<OneShot>();
	p.local->OnOpen([opened] { opened->Fire(); });
	ASSERT_TRUE(opened->WaitFor(std::chrono::seconds(10)));
	// the answerer (DTLS client) opens one too, after the connection is up: even stream id
	auto arrived = std::make_shared<Waiter<std::shared_ptr<RtcDataChannel>>>();
	// Connect sets this handler on the answerer only, so the offerer needs its own before the
	// second channel is opened.
	p.offerer->OnDataChannel([arrived](std::shared_ptr<RtcDataChannel> ch) { arrived->Put(ch); });
	DataChannelInit init;
	init.ordered = false;
	init.maxRetransmits = 2;
	init.protocol = "proto";
	auto [ch, err] = p.answerer->CreateDataChannel("second", init);
	ASSERT_TRUE(ch);
	auto got = arrived->Take(std::chrono::seconds(10));
	ASSERT_TRUE(got);
	EXPECT_EQ((*got)->Label(), "second");
	EXPECT_EQ((*got)->Protocol(), "proto");
	EXPECT_FALSE((*got)->Ordered());
	ASSERT_TRUE(ch->ID());
	EXPECT_EQ(*ch->ID() % 2, 0);
	// The opener's side picks the stream id and the other end takes it over, so both must report
	// the same one.
	EXPECT_EQ((*got)->ID(), ch->ID());
	auto opened2 = std::make_shared<OneShot>();
	ch->OnOpen([opened2] { opened2->Fire(); });
	EXPECT_TRUE(opened2->WaitFor(std::chrono::seconds(10)));
	auto received = std::make_shared<ByteSink>();
	(*got)->OnMessage([received](const DataChannelMessage& m) { received->Add(m); });
	ASSERT_FALSE(ch->SendText("over the second channel"));
	EXPECT_TRUE(received->WaitForMessages(1, std::chrono::seconds(5)));
	p.offerer->Close();
	p.answerer->Close();
}
