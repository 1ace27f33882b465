// Debian's headless Chromium as the offering peer, in a small page served on loopback inside the
// test's network namespace: it connects to us and echoes.

#include "NetnsHarness.h"
#include "RtcLog.h"
#include "RtcTestUtil.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <filesystem>

using namespace glimmet::webrtc;
using namespace glimmet::webrtc::test;
using namespace std::chrono_literals;

namespace
{
	const char* kChromium = "/usr/bin/chromium";

	// Unlike AiortcPeer::Read, this passes over lines that are not JSON objects and goes on until
	// the deadline. It returns nullopt as soon as ReadLine yields no line.
	std::optional<boost::json::object> ReadJson(Child& c, std::chrono::milliseconds timeout)
	{
		auto end = std::chrono::steady_clock::now() + timeout;
		while (std::chrono::steady_clock::now() < end)
		{
			auto line = c.ReadLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
			if (!line) return std::nullopt;
			boost::system::error_code ec;
			auto v = boost::json::parse(*line, ec);
			if (!ec && v.is_object()) return v.as_object();
		}
		return std::nullopt;
	}
}

TEST(ChromiumPeer, OffersConnectsAndEchoes1MB)
{
	// Checked before the namespace is made, so a machine without the browser skips the test with
	// nothing set up.
	if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
	Netns ns("p2c");
	if (!ns.Ok()) GTEST_SKIP() << "needs root to make a network namespace";
	if (std::getenv("GLIMMET_RTC_DEBUG")) SetRtcLogLevel(RtcLogLevel::Debug);
	// Chromium gathers no candidates on loopback alone: a veth pair inside the namespace, with
	// documentation addresses (RFC 5737) and the default route on it, so that nothing can leave
	ASSERT_EQ(ns.Exec("ip link add glmveth0 type veth peer name glmveth1"), 0);
	ASSERT_EQ(ns.Exec("ip addr add 192.0.2.1/24 dev glmveth0"), 0);
	ASSERT_EQ(ns.Exec("ip addr add 192.0.2.2/24 dev glmveth1"), 0);
	ASSERT_EQ(ns.Exec("ip link set glmveth0 up"), 0);
	ASSERT_EQ(ns.Exec("ip link set glmveth1 up"), 0);
	ASSERT_EQ(ns.Exec("ip route add default via 192.0.2.2 dev glmveth0"), 0);
	std::string logs = std::string(ZORV_BINARY_DIR) + "/chromium_peer." + std::to_string(getpid());
	Child signal({"/usr/bin/python3", std::string(ZORV_SOURCE_DIR) + "/tests/proxy_webrtc/page_signal.py"}, logs + ".signal.log");
	// The signalling script's first JSON object gives the port of its page server, which the
	// browser's URL needs; hence it is started before the browser.
	auto port = ReadJson(signal, 10s);
	ASSERT_TRUE(port && port->contains("port"));
	std::string url = "http://127.0.0.1:" + std::to_string(port->at("port").as_int64()) + "/";
	auto profile = std::filesystem::temp_directory_path() / ("glm-chromium-" + std::to_string(getpid()));
	// Process ids are reused, so a directory left by an earlier run could have the same name; the
	// browser has to start with an empty profile.
	std::filesystem::remove_all(profile);
	std::filesystem::create_directories(profile);
	{
		// The block ends the browser object's life before its profile directory is removed below.
		// Chromium refuses to run as root with its sandbox on, and the namespace needs root, hence
		// --no-sandbox. With WebRtcHideLocalIpsWithMdns off, the offer carries plain addresses
		// instead of mDNS names.
		Child browser({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
			"--disable-background-networking", "--disable-component-update", "--disable-sync",
"--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns", "--user-data-dir=" + profile.string(), url}, logs + ".browser.log");
		browser.KillAtOnce();
		ASSERT_TRUE(browser.Started());
		std::optional<boost::json::object> offer;
		// Objects without sdp are passed over, with page events printed on the way. The 60 s apply
		// to each read and start again after such an object.
		for (;;)
		{
			offer = ReadJson(signal, 60s);
			ASSERT_TRUE(offer) << "no offer from the page";
			if (offer->contains("sdp")) break;
			if (offer->contains("event")) std::fprintf(stderr, "page: %s\n", boost::json::serialize(*offer).c_str());
		}
		if (std::getenv("GLIMMET_RTC_DEBUG")) std::fprintf(stderr, "offer:\n%s\n", std::string(offer->at("sdp").as_string()).c_str());
		RtcSettings settings;
		settings.SetIncludeLoopbackCandidate(true);
		RtcApi api(settings);
		auto [pc, err] = api.NewPeerConnection({});
		ASSERT_TRUE(pc);
		auto arrived = std::make_shared<Waiter<std::shared_ptr<RtcDataChannel>>>();
		// Set before the offer is applied, so the channel opened by the page cannot arrive
		// unnoticed.
		pc->OnDataChannel([arrived](std::shared_ptr<RtcDataChannel> ch) { arrived->Put(ch); });
		ASSERT_FALSE(pc->SetRemoteDescription({SdpType::Offer, std::string(offer->at("sdp").as_string())}));
		auto [answer, e2] = pc->CreateAnswer();
		ASSERT_FALSE(e2);
		auto gathered = pc->GatheringCompletePromise();
		ASSERT_FALSE(pc->SetLocalDescription(answer));
		ASSERT_TRUE(gathered->WaitFor(10s));
		boost::json::object a;
		a["type"] = "answer";
		// Taken from the local description after gathering, because the page gets this one message
		// and no candidates after it.
		a["sdp"] = pc->LocalDescription()->sdp;
		signal.WriteLine(boost::json::serialize(a));
		auto ch = arrived->Take(30s);
		// With no channel, whatever the page has reported is printed first, since the ASSERT that
		// follows ends the test. The loop stops once 100 ms bring nothing more.
		if (!ch)
			while (auto e = ReadJson(signal, 100ms)) std::fprintf(stderr, "page: %s\n", boost::json::serialize(*e).c_str());
		ASSERT_TRUE(ch) << "no data channel from the page";
		EXPECT_EQ((*ch)->Label(), "echo");
		auto opened = std::make_shared<OneShot>();
		(*ch)->OnOpen([opened] { opened->Fire(); });
		ASSERT_TRUE(opened->WaitFor(10s));
		auto received = std::make_shared<ByteSink>();
		(*ch)->OnMessage([received](const DataChannelMessage& m) { received->Add(m); });
		std::vector<uint8_t> data(1 << 20);
		RAND_bytes(data.data(), static_cast<int>(data.size()));
		// Sends 64 messages of 16384 bytes without pausing; the 1 MiB in total is small enough to
		// be queued at once.
		for (size_t off = 0; off < data.size(); off += 16384)
			ASSERT_FALSE((*ch)->Send(data.data() + off, std::min<size_t>(16384, data.size() - off)));
		ASSERT_TRUE(received->WaitFor(data.size(), 60s)) << "echoed " << received->Bytes().size();
		// The arrays are compared as one run of bytes, so lost, repeated or reordered messages
		// show, while the way the echo is split does not matter.
		EXPECT_TRUE(received->Bytes() == data);
		EXPECT_FALSE(pc->Close());
	}
	std::filesystem::remove_all(profile);
}
