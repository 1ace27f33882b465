// Two SCTP associations wired back to back on one task thread (packets handed over in posted
// tasks, as a network would): the packets usrsctp makes inside our calls go out at once and the
// readiness it reports meanwhile is handled when the call returns; the packets of its own timer
// thread (retransmissions after a loss) are posted. A readiness that is flagged and never handled,
// or a packet from the timer thread that is dropped, stalls the transfer.
#include "SctpAssociation.h"
#include "TaskThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <vector>

using namespace glimmet::webrtc;
using namespace std::chrono_literals;

namespace
{
	const uint32_t kPpidBinary = 53;

	// Everything below runs on the one task thread, except the constructor, Run and the destructor.
	class Pair
	{
		public:
			// dropEvery: every n-th packet from the first association to the second is lost (0: none);
			// corruptEvery: every n-th one arrives with a byte changed (0: none)
			explicit Pair(size_t dropEvery = 0, size_t corruptEvery = 0):
				m_Thread(std::make_shared<TaskThread>("sctp-pair")), m_DropEvery(dropEvery), m_CorruptEvery(corruptEvery)
			{
			}
			~Pair()
			{
				std::promise<void> closed;
				m_Thread->Post([&] {
					for (auto* s: {&m_A, &m_B})
						if (s->assoc) s->assoc->Close();
					m_A.assoc.reset();
					m_B.assoc.reset();
					closed.set_value();
				});
				closed.get_future().wait();
				m_Thread->Stop();
			}

			// The first association sends `messages` in order (holding them while SCTP has no room);
			// the second echoes each back. True when every echo arrived within the time.
			bool Echo(const std::vector<std::vector<uint8_t>>& messages, std::chrono::seconds limit)
			{
				m_ToSend.assign(messages.begin(), messages.end());
				m_Expected = messages.size();
				auto done = m_Done.get_future();
				m_Thread->Post([this] { Start(); });
				return done.wait_for(limit) == std::future_status::ready && m_Failure.empty();
			}

			std::vector<std::vector<uint8_t>> echoed; // read after Echo returned true
			size_t wouldBlock = 0;                    // sends that found no room (back-pressure seen)
			std::string Failure() const { return m_Failure; }

		private:
			struct Side
			{
				std::shared_ptr<SctpAssociation> assoc;
				std::vector<std::vector<uint8_t>> out;
				bool posted = false, connected = false;
				size_t packets = 0;
				std::deque<std::vector<uint8_t>> queue; // waiting for send room
			};

			std::function<void(const uint8_t*, size_t)> Wire(Side& from, Side& to, bool lossy)
			{
				return [this, &from, &to, lossy](const uint8_t* d, size_t n) {
					from.packets++;
					if (lossy && m_DropEvery && from.packets % m_DropEvery == 0) return;
					from.out.emplace_back(d, d + n);
					if (lossy && m_CorruptEvery && from.packets % m_CorruptEvery == 0) from.out.back()[n / 2] ^= 0x10;
					if (from.posted) return;
					from.posted = true;
					m_Thread->Post([&from, &to] {
						from.posted = false;
						auto batch = std::move(from.out);
						from.out.clear();
						for (auto& p: batch)
							if (to.assoc) to.assoc->ReceivePacket(p.data(), p.size());
					});
				};
			}

			void Pump(Side& s)
			{
				while (!s.queue.empty())
				{
					auto& m = s.queue.front();
					auto r = s.assoc->Send(0, kPpidBinary, m.data(), m.size(), {});
					if (r == SctpSendResult::WouldBlock)
					{
						wouldBlock++;
						return;
					}
					if (r == SctpSendResult::Failed) return Finish("send failed");
					s.queue.pop_front();
				}
			}

			void Finish(const std::string& failure)
			{
				if (m_Finished) return;
				m_Finished = true;
				m_Failure = failure;
				m_Done.set_value();
			}

			void Start()
			{
				SctpCallbacks ca, cb;
				ca.sendPacket = Wire(m_A, m_B, true);
				cb.sendPacket = Wire(m_B, m_A, false);
				auto connected = [this] {
					if (!m_A.connected || !m_B.connected) return;
					m_A.queue.assign(m_ToSend.begin(), m_ToSend.end());
					Pump(m_A);
				};
				ca.onConnected = [this, connected] {
					m_A.connected = true;
					connected();
				};
				cb.onConnected = [this, connected] {
					m_B.connected = true;
					connected();
				};
				ca.onWritable = [this] { Pump(m_A); };
				cb.onWritable = [this] { Pump(m_B); };
				ca.onMessage = [this](uint16_t, uint32_t ppid, std::vector<uint8_t>&& m) {
					if (ppid != kPpidBinary) return Finish("wrong payload id");
					echoed.push_back(std::move(m));
					if (echoed.size() == m_Expected) Finish("");
				};
				cb.onMessage = [this](uint16_t, uint32_t, std::vector<uint8_t>&& m) {
					m_B.queue.push_back(std::move(m));
					Pump(m_B);
				};
				ca.onClosed = cb.onClosed = [this](const std::string& reason) { Finish("closed: " + reason); };
				std::string error;
				m_A.assoc = SctpAssociation::Create(m_Thread, 5000, 5000, ca, &error);
				if (m_A.assoc) m_B.assoc = SctpAssociation::Create(m_Thread, 5000, 5000, cb, &error);
				if (!m_A.assoc || !m_B.assoc) return Finish(error);
				m_A.assoc->Connect();
				m_B.assoc->Connect();
			}

			std::shared_ptr<TaskThread> m_Thread;
			size_t m_DropEvery, m_CorruptEvery;
			Side m_A, m_B;
			std::vector<std::vector<uint8_t>> m_ToSend;
			size_t m_Expected = 0;
			std::promise<void> m_Done;
			bool m_Finished = false;
			std::string m_Failure;
	};

	std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
	{
		std::vector<uint8_t> m(size);
		for (size_t i = 0; i < size; i++) m[i] = static_cast<uint8_t>(seed + i * 7);
		return m;
	}
}

TEST(SctpBackToBack, MessagesEchoIntactAndInOrder)
{
	struct Case
	{
		const char* name;
		std::vector<size_t> sizes;
		size_t dropEvery, corruptEvery;
		bool backPressure; // more than the send buffer at once: some sends must wait for room
	} cases[] = {
		{"sizes around the packet and the largest message", {1, 1100, 1200, 1201, 16384, 65536, SCTP_MAX_MESSAGE_SIZE}, 0, 0, false},
		{"4 MB in 16 KiB messages, beyond the send buffer", std::vector<size_t>(256, 16384), 0, 0, true},
		{"every 50th packet lost: SCTP retransmits, the last ones from its timer thread", std::vector<size_t>(64, 16384), 50, 0,
			false},
		// a changed byte fails the checksum: the packet counts as lost and comes again, never delivered
		{"every 40th packet changed on the way", std::vector<size_t>(64, 16384), 0, 40, false},
	};
	for (const auto& c: cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::vector<uint8_t>> messages;
		for (size_t i = 0; i < c.sizes.size(); i++) messages.push_back(Pattern(c.sizes[i], static_cast<uint8_t>(i)));
		Pair pair(c.dropEvery, c.corruptEvery);
		ASSERT_TRUE(pair.Echo(messages, 60s)) << "echo did not complete: " << pair.Failure() << ", " << pair.echoed.size() << " of "
											  << messages.size() << " back";
		ASSERT_EQ(pair.echoed.size(), messages.size());
		for (size_t i = 0; i < messages.size(); i++) EXPECT_EQ(pair.echoed[i], messages[i]) << "message " << i;
		if (c.backPressure)
		{
			EXPECT_GT(pair.wouldBlock, 0u);
		}
	}
}
