// Throughput of one data channel: N MB (default 256) sent to an aiortc peer that echoes them,
// against raw UDP echo over loopback in the same run. Runs in a private network namespace
// (needs root); usage: bench_proxy_webrtc [megabytes]

#include "../tests/proxy_webrtc/NetnsHarness.h"
#include "RtcApi.h"
#include "RtcPeerConnection.h"

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>

using namespace glimmet::webrtc;
using namespace glimmet::webrtc::test;
using Clock = std::chrono::steady_clock;

namespace
{
	// Echo of `total` bytes in 1200-byte datagrams through a second socket, at most `window` in flight.
	double UdpEchoMBps(size_t total)
	{
		const size_t dgram = 1200, window = 64;
		int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
		sockaddr_in sa{}, sb{};
		sa.sin_family = sb.sin_family = AF_INET;
		sa.sin_addr.s_addr = sb.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		bind(a, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
		bind(b, reinterpret_cast<sockaddr*>(&sb), sizeof(sb));
		socklen_t len = sizeof(sa);
		getsockname(a, reinterpret_cast<sockaddr*>(&sa), &len);
		len = sizeof(sb);
		getsockname(b, reinterpret_cast<sockaddr*>(&sb), &len);
		timeval tv{0, 100000};
		setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		std::atomic<bool> stop{false};
		std::thread echo([&] {
			char buf[2048];
			while (!stop)
			{
				ssize_t n = recv(b, buf, sizeof(buf), 0);
				if (n > 0) sendto(b, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
			}
		});
		std::vector<char> out(dgram, 'x');
		char in[2048];
		size_t sent = 0, received = 0, inFlight = 0;
		auto start = Clock::now();
		while (received < total)
		{
			while (inFlight < window && sent < total)
			{
				sendto(a, out.data(), dgram, 0, reinterpret_cast<sockaddr*>(&sb), sizeof(sb));
				sent += dgram;
				inFlight++;
			}
			ssize_t n = recv(a, in, sizeof(in), 0);
			if (n > 0)
			{
				received += static_cast<size_t>(n);
				inFlight--;
			}
			else
			{
				// a lost datagram: count it as received so that the run ends
				received += inFlight * dgram;
				inFlight = 0;
			}
		}
		double secs = std::chrono::duration<double>(Clock::now() - start).count();
		stop = true;
		echo.join();
		close(a);
		close(b);
		return static_cast<double>(total) / secs / 1e6;
	}

	// Sends total bytes in 16 KiB messages on an open channel whose peer echoes; MB/s of the round trip.
	double Pump(const std::shared_ptr<RtcDataChannel>& ch, size_t total)
	{
		std::mutex m;
		std::condition_variable cv;
		size_t received = 0;
		ch->OnMessage([&](const DataChannelMessage& msg) {
			std::lock_guard<std::mutex> l(m);
			received += msg.data.size();
			cv.notify_all();
		});
		ch->SetBufferedAmountLowThreshold(512 * 1024);
		ch->OnBufferedAmountLow([&] { cv.notify_all(); });
		const size_t chunk = 16384;
		std::vector<uint8_t> data(chunk, 0xA5);
		auto start = Clock::now();
		for (size_t sent = 0; sent < total; sent += chunk)
		{
			std::unique_lock<std::mutex> l(m);
			// keep at most 2 MB queued and at most 8 MB not yet echoed
			cv.wait_for(l, std::chrono::milliseconds(50), [&] { return ch->BufferedAmount() < 2 * 1024 * 1024 && sent - received < 8 * 1024 * 1024; });
			l.unlock();
			ch->Send(data);
		}
		bool done;
		{
			std::unique_lock<std::mutex> l(m);
			done = cv.wait_for(l, std::chrono::seconds(900), [&] { return received >= total; });
		}
		double secs = std::chrono::duration<double>(Clock::now() - start).count();
		ch->OnMessage(nullptr);
		ch->OnBufferedAmountLow(nullptr);
		return done ? static_cast<double>(total) / secs / 1e6 : 0;
	}

	// Two of our own peers in this process, the answerer echoing.
	double OwnPeersEchoMBps(size_t total)
	{
		RtcSettings settings;
		settings.SetIncludeLoopbackCandidate(true);
		settings.SetInterfaceFilter([](const std::string& n) { return n == "lo"; });
		RtcApi api(settings);
		auto [a, e1] = api.NewPeerConnection({});
		auto [b, e2] = api.NewPeerConnection({});
		if (!a || !b) return 0;
		b->OnDataChannel([](std::shared_ptr<RtcDataChannel> ch) {
			std::weak_ptr<RtcDataChannel> weak = ch;
			ch->OnMessage([weak](const DataChannelMessage& m) {
				if (auto c = weak.lock()) c->Send(m.data);
			});
		});
		auto [ch, e3] = a->CreateDataChannel("bench");
		auto opened = std::make_shared<OneShot>();
		ch->OnOpen([opened] { opened->Fire(); });
		auto [offer, e4] = a->CreateOffer();
		auto g1 = a->GatheringCompletePromise();
		a->SetLocalDescription(offer);
		g1->WaitFor(std::chrono::seconds(10));
		b->SetRemoteDescription(*a->LocalDescription());
		auto [answer, e5] = b->CreateAnswer();
		auto g2 = b->GatheringCompletePromise();
		b->SetLocalDescription(answer);
		g2->WaitFor(std::chrono::seconds(10));
		a->SetRemoteDescription(*b->LocalDescription());
		if (!opened->WaitFor(std::chrono::seconds(20))) return 0;
		double r = Pump(ch, total);
		a->Close();
		b->Close();
		return r;
	}

	double DataChannelEchoMBps(size_t total)
	{
		RtcSettings settings;
		settings.SetIncludeLoopbackCandidate(true);
		RtcApi api(settings);
		auto [pc, err] = api.NewPeerConnection({});
		if (!pc) return 0;
		auto [ch, e1] = pc->CreateDataChannel("bench");
		auto opened = std::make_shared<OneShot>();
		ch->OnOpen([opened] { opened->Fire(); });
		auto [offer, e2] = pc->CreateOffer();
		auto gathered = pc->GatheringCompletePromise();
		pc->SetLocalDescription(offer);
		gathered->WaitFor(std::chrono::seconds(10));
		Child peer({"/usr/bin/python3", std::string(ZORV_SOURCE_DIR) + "/tests/proxy_webrtc/aiortc_peer.py", "answer"});
		auto local = pc->LocalDescription();
		boost::json::object offerJson;
		offerJson["type"] = "offer";
		offerJson["sdp"] = local->sdp;
		peer.WriteLine(boost::json::serialize(offerJson));
		auto line = peer.ReadLine(std::chrono::seconds(30));
		if (!line) return 0;
		boost::system::error_code ec;
		auto answer = boost::json::parse(*line, ec);
		if (ec || !answer.is_object() || !answer.as_object().contains("sdp")) return 0;
		std::string sdp(answer.as_object().at("sdp").as_string());
		if (pc->SetRemoteDescription({SdpType::Answer, sdp})) return 0;
		if (!opened->WaitFor(std::chrono::seconds(20))) return 0;
		double r = Pump(ch, total);
		pc->Close();
		return r;
	}
}

int main(int argc, char** argv)
{
	size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
	if (mb == 0) mb = 256;
	Netns ns("p2bench");
	if (!ns.Ok())
	{
		std::printf("bench_proxy_webrtc: needs root to make a network namespace; skipped\n");
		return 0;
	}
	size_t total = mb * 1024 * 1024;
	double udp = UdpEchoMBps(total);
	double own = OwnPeersEchoMBps(total);
	double rtc = DataChannelEchoMBps(total);
	std::printf("raw UDP echo over loopback (1200-byte datagrams): %.1f MB/s\n", udp);
	std::printf("data channel echo between two of our peers: %.1f MB/s, ratio to raw UDP %.3f\n", own, own / udp);
	if (rtc <= 0)
	{
		std::printf("data channel echo through aiortc: failed\n");
		return 1;
	}
	std::printf("data channel echo through aiortc (%zu MB, 16 KiB messages): %.1f MB/s\n", mb, rtc);
	std::printf("ratio data channel / raw UDP: %.3f\n", rtc / udp);
	return 0;
}
