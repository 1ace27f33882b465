// Throughput of one data channel: N MB (default 256) echoed by a second peer of our own, against
// raw UDP echo over loopback in the same run, next to what the steps under the channel cost alone
// for the same bytes (SCTP between two associations wired back to back, DTLS record protection of
// the packets SCTP sent, UDP for as many datagrams), which cap it; then M MB (default 64) through
// an aiortc peer. Three rounds, medians.
// Runs in a private network namespace (needs root); usage: bench_proxy_webrtc [megabytes] [aiortc-megabytes]

#include "../tests/proxy_webrtc/NetnsHarness.h"
#include "DtlsTransport.h"
#include "RtcApi.h"
#include "RtcPeerConnection.h"
#include "SctpAssociation.h"
#include "TaskThread.h"
#include "stats_common.h"

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <thread>

using namespace glimmet::webrtc;
using namespace glimmet::webrtc::test;
using zorv_bench::Median;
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

	// Datagrams from one side to the other in memory, their buffers kept for reuse; only one
	// thread touches it.
	struct Wire
	{
		std::vector<std::vector<uint8_t>> packets;
		size_t count = 0;
		bool posted = false;
		std::vector<uint16_t>* sizes = nullptr; // when set, the size of every packet pushed

		void Push(const uint8_t* d, size_t len)
		{
			if (count == packets.size()) packets.emplace_back();
			packets[count++].assign(d, d + len);
			if (sizes) sizes->push_back(static_cast<uint16_t>(len));
		}
		template<typename F>
		void Drain(F deliver)
		{
			for (size_t i = 0; i < count; i++) deliver(packets[i]);
			count = 0;
		}
	};

	struct StepResult
	{
		double mbps = 0;  // one side's share: what each peer's thread could carry with this step alone
		std::string note; // the cipher, or why it failed
		std::vector<uint16_t> packets; // SCTP: the size of each packet both associations sent, in order
	};

	// DTLS record protection alone: two of our DTLS transports back to back on one thread. Each
	// peer encrypts what it sends and decrypts what it receives: the packets SCTP sent both ways for
	// the same bytes (data and acknowledgements) go from one to the other as records, so one side's
	// share is half the time.
	StepResult DtlsStepMBps(size_t total, const std::vector<uint16_t>& packets)
	{
		StepResult out;
		TaskThread thread("bench-dtls");
		std::promise<void> done;
		thread.Post([&] {
			auto certA = DtlsCertificate::Generate(), certB = DtlsCertificate::Generate();
			Wire toA, toB;
			size_t got = 0;
			std::shared_ptr<DtlsTransport> a, b;
			DtlsCallbacks ca, cb;
			ca.sendDatagram = [&](const uint8_t* d, size_t n) { toB.Push(d, n); };
			cb.sendDatagram = [&](const uint8_t* d, size_t n) { toA.Push(d, n); };
			cb.onData = [&](const uint8_t*, size_t n) { got += n; };
			std::string error;
			a = DtlsTransport::Create(thread, true, DtlsSettings{}, certA, "sha-256", certB->Fingerprint(), ca, &error);
			if (a) b = DtlsTransport::Create(thread, false, DtlsSettings{}, certB, "sha-256", certA->Fingerprint(), cb, &error);
			if (!a || !b)
			{
				out.note = error;
				done.set_value();
				return;
			}
			auto deliver = [&] {
				while (toA.count || toB.count)
				{
					toB.Drain([&](std::vector<uint8_t>& d) { b->Receive(d.data(), d.size()); });
					toA.Drain([&](std::vector<uint8_t>& d) { a->Receive(d.data(), d.size()); });
				}
			};
			a->Start();
			deliver();
			if (!a->Connected() || !b->Connected())
			{
				out.note = "handshake failed";
				done.set_value();
				return;
			}
			out.note = a->CipherName();
			std::vector<uint8_t> record(65536, 0x5A);
			size_t expected = 0;
			auto start = Clock::now();
			for (uint16_t size: packets)
			{
				a->Send(record.data(), size);
				expected += size;
				deliver();
			}
			double secs = std::chrono::duration<double>(Clock::now() - start).count();
			if (got >= expected && !packets.empty()) out.mbps = static_cast<double>(total) / (secs / 2) / 1e6;
			else out.note = "records lost";
			a->Close();
			b->Close();
			done.set_value();
		});
		done.get_future().wait();
		thread.Stop();
		return out;
	}

	// SCTP's own work alone: two usrsctp associations wired back to back on one thread (no ICE, no
	// DTLS), total bytes in 16 KiB messages from one to the other and echoed; both peers' work runs on
	// the one thread, so one side's share is half the time.
	StepResult SctpStepMBps(size_t total)
	{
		StepResult out;
		auto thread = std::make_shared<TaskThread>("bench-sctp");
		const size_t chunk = 16384, window = 8 * 1024 * 1024;
		const uint32_t ppidBinary = 53;
		std::vector<uint8_t> data(chunk, 0xA5);
		struct Side
		{
			std::shared_ptr<SctpAssociation> assoc;
			Wire out;
			bool connected = false;
		};
		Side A, B;
		std::deque<std::vector<uint8_t>> echoes; // messages B could not send back yet
		size_t sent = 0, received = 0;
		Clock::time_point start;
		std::promise<void> done;
		bool finished = false;
		auto finish = [&](const std::string& note) {
			if (finished) return;
			finished = true;
			out.note = note;
			done.set_value();
		};
		auto pumpA = [&] {
			while (A.connected && B.connected && sent < total && sent - received < window)
			{
				auto r = A.assoc->Send(0, ppidBinary, data.data(), data.size(), {});
				if (r == SctpSendResult::WouldBlock) return;
				if (r == SctpSendResult::Failed)
				{
					finish("send failed");
					return;
				}
				sent += chunk;
			}
		};
		auto pumpB = [&] {
			while (!echoes.empty())
			{
				auto& m = echoes.front();
				if (B.assoc->Send(0, ppidBinary, m.data(), m.size(), {}) == SctpSendResult::WouldBlock) return;
				echoes.pop_front();
			}
		};
		auto wire = [&](Side& from, Side& to) {
			return [&from, &to, thread](const uint8_t* d, size_t n) {
				from.out.Push(d, n);
				if (from.out.posted) return;
				from.out.posted = true;
				thread->Post([&from, &to] {
					from.out.posted = false;
					from.out.Drain([&](std::vector<uint8_t>& p) {
						if (to.assoc) to.assoc->ReceivePacket(p.data(), p.size());
					});
				});
			};
		};
		auto started = [&] {
			if (!A.connected || !B.connected) return;
			start = Clock::now();
			A.out.sizes = B.out.sizes = &out.packets; // from here on: the transfer's packets
			pumpA();
		};
		thread->Post([&] {
			SctpCallbacks ca, cb;
			ca.sendPacket = wire(A, B);
			cb.sendPacket = wire(B, A);
			ca.onConnected = [&] {
				A.connected = true;
				started();
			};
			cb.onConnected = [&] {
				B.connected = true;
				started();
			};
			ca.onWritable = pumpA;
			cb.onWritable = pumpB;
			ca.onMessage = [&](uint16_t, uint32_t, std::vector<uint8_t>&& m) {
				received += m.size();
				if (received >= total)
				{
					A.out.sizes = B.out.sizes = nullptr;
					out.mbps = static_cast<double>(total) / (std::chrono::duration<double>(Clock::now() - start).count() / 2) / 1e6;
					finish("");
					return;
				}
				pumpA();
			};
			cb.onMessage = [&](uint16_t, uint32_t, std::vector<uint8_t>&& m) {
				echoes.push_back(std::move(m));
				pumpB();
			};
			ca.onClosed = cb.onClosed = [&](const std::string& reason) { finish(reason); };
			std::string error;
			A.assoc = SctpAssociation::Create(thread, 5000, 5000, ca, &error);
			if (A.assoc) B.assoc = SctpAssociation::Create(thread, 5000, 5000, cb, &error);
			if (!A.assoc || !B.assoc)
			{
				finish(error);
				return;
			}
			A.assoc->Connect();
			B.assoc->Connect();
		});
		auto f = done.get_future();
		if (f.wait_for(std::chrono::seconds(600)) != std::future_status::ready) out.note = "timed out";
		std::promise<void> closed;
		thread->Post([&] {
			if (A.assoc) A.assoc->Close();
			if (B.assoc) B.assoc->Close();
			A.assoc.reset();
			B.assoc.reset();
			closed.set_value();
		});
		closed.get_future().wait();
		thread->Stop();
		if (!out.note.empty()) out.mbps = 0;
		return out;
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

	// Two of our own peers in this process, the answerer echoing; over IPv4 loopback, as the raw echo.
	double OwnPeersEchoMBps(size_t total, std::string* pair)
	{
		RtcSettings settings;
		settings.SetIncludeLoopbackCandidate(true);
		settings.SetNetworkInterfaces({{"lo", "127.0.0.1", true}});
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
		if (auto p = a->SelectedCandidatePair())
			*pair = p->local.address + ":" + std::to_string(p->local.port) + " - " + p->remote.address + ":" + std::to_string(p->remote.port);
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

std::string Runs(const std::vector<double>& v)
{
	std::string out;
	char buf[32];
	for (double x: v)
	{
		std::snprintf(buf, sizeof(buf), "%s%.1f", out.empty() ? "" : " ", x);
		out += buf;
	}
	return out;
}

int main(int argc, char** argv)
{
	size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
	if (mb == 0) mb = 256;
	size_t rtcMb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
	if (rtcMb == 0) rtcMb = 64;
	Netns ns("p2bench");
	if (!ns.Ok())
	{
		std::printf("bench_proxy_webrtc: needs root to make a network namespace; skipped\n");
		return 0;
	}
	size_t total = mb * 1024 * 1024;
	const int rounds = 3;
	std::vector<double> udp, own, dtls, sctp, ratio, capRatio, datagrams;
	std::string cipher, pair;
	for (int i = 0; i < rounds; i++)
	{
		udp.push_back(UdpEchoMBps(total));
		own.push_back(OwnPeersEchoMBps(total, &pair));
		auto s = SctpStepMBps(total);
		auto d = DtlsStepMBps(total, s.packets);
		if (d.mbps <= 0 || s.mbps <= 0)
		{
			std::printf("step measurement failed: DTLS %s, SCTP %s\n", d.note.c_str(), s.note.c_str());
			return 1;
		}
		cipher = d.note;
		dtls.push_back(d.mbps);
		sctp.push_back(s.mbps);
		ratio.push_back(own.back() / udp.back());
		// The datagrams the channel needs, against the raw echo's: SCTP's packets both ways for
		// the same bytes (data and acknowledgements), each a datagram sent by one side and read by
		// the other, where the raw echo sends total/1200 each way.
		double factor = static_cast<double>(s.packets.size()) / (2.0 * static_cast<double>(total) / 1200.0);
		datagrams.push_back(factor);
		// every step of one side runs on that side's one thread: their times per byte add up
		double cap = 1 / (factor / udp.back() + 1 / d.mbps + 1 / s.mbps);
		capRatio.push_back(cap / udp.back());
	}
	double mUdp = Median(udp), mOwn = Median(own), mDtls = Median(dtls), mSctp = Median(sctp);
	double mRatio = Median(ratio), mCap = Median(capRatio);
	std::printf("raw UDP echo over loopback (1200-byte datagrams), MB/s: %s; median %.1f\n", Runs(udp).c_str(), mUdp);
	std::printf("data channel echo between two of our peers (%zu MB, 16 KiB messages, pair %s), MB/s: %s; median %.1f\n", mb,
		pair.c_str(), Runs(own).c_str(), mOwn);
	std::printf("ratio data channel / raw UDP, per run: %.3f %.3f %.3f; median %.3f\n", ratio[0], ratio[1], ratio[2], mRatio);
	std::printf("SCTP alone (two associations back to back, one side), MB/s: %s; median %.1f, %.2f of raw UDP\n",
		Runs(sctp).c_str(), mSctp, mSctp / mUdp);
	std::printf("datagrams SCTP sends for the bytes (data and acknowledgements, both ways) per datagram of the raw echo, per run: "
				"%.2f %.2f %.2f\n",
		datagrams[0], datagrams[1], datagrams[2]);
	std::printf("DTLS record protection alone (%s, SCTP's packets as records, one side), MB/s: %s; median %.1f, %.2f of raw UDP\n",
		cipher.c_str(), Runs(dtls).c_str(), mDtls, mDtls / mUdp);
	std::printf("cap (UDP for SCTP's datagrams + DTLS + SCTP per byte on one thread per side), ratio to raw UDP, per run: "
				"%.3f %.3f %.3f; median %.3f\n",
		capRatio[0], capRatio[1], capRatio[2], mCap);
	std::printf("data channel / cap: %.2f (target 0.5 of raw UDP, or 0.8 of the cap when the cap is below 0.5)\n", mRatio / mCap);
	double rtc = DataChannelEchoMBps(rtcMb * 1024 * 1024);
	if (rtc <= 0)
	{
		std::printf("data channel echo through aiortc: failed\n");
		return 1;
	}
	std::printf("data channel echo through aiortc (%zu MB, 16 KiB messages): %.1f MB/s, ratio to raw UDP %.3f (measures the peer)\n",
		rtcMb, rtc, rtc / mUdp);
	return 0;
}
