#ifndef GLIMMET_WEBRTC_TASK_THREAD_H
#define GLIMMET_WEBRTC_TASK_THREAD_H

// A thread that runs posted tasks one after another, and timers, in order. Each peer connection
// has one for its DTLS and SCTP work and one for the callbacks it hands to its user.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace glimmet::webrtc
{
	class TaskThread
	{
		public:
			using Clock = std::chrono::steady_clock;

			explicit TaskThread(std::string name);
			// Runs the tasks already posted, then joins; from the thread itself (the last owner let go
			// inside a task) the thread finishes on its own after the current task, detached.
			~TaskThread();

			void Post(std::function<void()> task);
			// Runs the task after the delay; returns an id for CancelTimer.
			uint64_t PostDelayed(std::chrono::milliseconds delay, std::function<void()> task);
			void CancelTimer(uint64_t id);
			bool IsCurrent() const { return std::this_thread::get_id() == m_Id; }
			// Stops taking tasks and joins (unless called from the thread); later tasks are dropped.
			void Stop();

		private:
			struct State
			{
				std::string name;
				std::mutex mutex;
				std::condition_variable cond;
				std::deque<std::function<void()>> tasks;
				std::multimap<Clock::time_point, std::pair<uint64_t, std::function<void()>>> timers;
				uint64_t nextTimerId = 1;
				bool stopping = false;
				bool exited = false; // Run has returned (under mutex)
			};
			static void Run(std::shared_ptr<State> state);

			std::shared_ptr<State> m_State;
			std::thread m_Thread;
			std::thread::id m_Id;
	};
}

#endif
