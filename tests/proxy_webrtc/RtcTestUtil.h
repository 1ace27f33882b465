/*
 * Lets a test thread wait, with a time limit, for what peer connection callbacks deliver on other
 * threads. Waiter and ByteSink collect items under a mutex and wake their waiters through a
 * condition variable, while WaitUntil polls, for state that has no callback. A timeout comes back
 * as nullopt or false, and the test decides what that means.
 */
#ifndef GLIMMET_TESTS_RTC_TEST_UTIL_H
#define GLIMMET_TESTS_RTC_TEST_UTIL_H

// Helpers of the WebRTC tests: waiting, collecting received bytes, loopback settings.

#include "RtcApi.h"
#include "RtcPeerConnection.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace glimmet::webrtc::test
{
	template<typename T>
	class Waiter
	{
		public:
			void Put(T v)
			{
				{
					std::lock_guard<std::mutex> l(m_Mutex);
					m_Items.push_back(std::move(v));
				}
				m_Cond.notify_all();
			}
			std::optional<T> Take(std::chrono::milliseconds timeout)
			{
				std::unique_lock<std::mutex> l(m_Mutex);
				// An item put before the call is taken at once, and a wakeup without an item goes
				// back to waiting.
				if (!m_Cond.wait_for(l, timeout, [this] { return !m_Items.empty(); })) return std::nullopt;
				T v = std::move(m_Items.front());
				m_Items.pop_front();
				return v;
			}

		private:
			std::mutex m_Mutex;
			std::condition_variable m_Cond;
			std::deque<T> m_Items;
	};

	class ByteSink
	{
		public:
			void Add(const DataChannelMessage& m)
			{
				{
					std::lock_guard<std::mutex> l(m_Mutex);
					m_Bytes.insert(m_Bytes.end(), m.data.begin(), m.data.end());
					m_Messages.push_back(m);
					// Only the last 16 messages are kept whole; m_Bytes and m_Count go on covering
					// all of them.
					if (m_Messages.size() > 16) m_Messages.pop_front();
					m_Count++;
				}
				m_Cond.notify_all();
			}
			bool WaitFor(size_t bytes, std::chrono::milliseconds timeout)
			{
				std::unique_lock<std::mutex> l(m_Mutex);
				return m_Cond.wait_for(l, timeout, [&] { return m_Bytes.size() >= bytes; });
			}
			bool WaitForMessages(size_t count, std::chrono::milliseconds timeout)
			{
				std::unique_lock<std::mutex> l(m_Mutex);
				return m_Cond.wait_for(l, timeout, [&] { return m_Count >= count; });
			}
			std::vector<uint8_t> Bytes()
			{
				std::lock_guard<std::mutex> l(m_Mutex);
				return m_Bytes;
			}
			size_t Count()
			{
				std::lock_guard<std::mutex> l(m_Mutex);
				return m_Count;
			}
			std::vector<DataChannelMessage> LastMessages(size_t n)
			{
				std::lock_guard<std::mutex> l(m_Mutex);
				// Clamped so that the start cannot fall before begin(): asking for 20 with 16 kept
				// gives 16, oldest first.
				n = std::min(n, m_Messages.size());
				return std::vector<DataChannelMessage>(m_Messages.end() - static_cast<long>(n), m_Messages.end());
			}

		private:
			std::mutex m_Mutex;
			std::condition_variable m_Cond;
			std::vector<uint8_t> m_Bytes;
			std::deque<DataChannelMessage> m_Messages;
			size_t m_Count = 0;
	};

	inline bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds timeout)
	{
		auto end = std::chrono::steady_clock::now() + timeout;
		while (std::chrono::steady_clock::now() < end)
		{
			if (f()) return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		// One last look, for a condition that came true during the final sleep; it also means a
		// zero timeout still checks once.
		return f();
	}

	// Gathers on 127.0.0.1 only: loopback kept, nothing else.
	inline RtcSettings LoopbackSettings()
	{
		RtcSettings s;
		s.SetIncludeLoopbackCandidate(true);
		s.SetNetworkInterfaces({{"lo", "127.0.0.1", true}});
		return s;
	}
}

#endif
