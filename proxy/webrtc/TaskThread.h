#ifndef GLIMMET_WEBRTC_TASK_THREAD_H
#define GLIMMET_WEBRTC_TASK_THREAD_H

// A thread that runs posted tasks one after another, and timers, in order. Each peer connection
// has one for its ICE, DTLS and SCTP work and one for the callbacks it hands to its user. A thread
// made with a GLib main context owns that context and dispatches its sources (the ICE agent of its
// peer connection: sockets and timers) between its tasks, so that a datagram is read and handled
// on the same thread without a hand-off.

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

struct _GMainContext;

namespace glimmet::webrtc
{
	class TaskThread
	{
		public:
			using Clock = std::chrono::steady_clock;

			explicit TaskThread(std::string name, bool withMainContext = false);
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
			// The GLib main context this thread dispatches (nullptr unless made with one).
			_GMainContext* MainContext() const { return m_State->context; }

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
				bool started = false; // Run has taken the context (under mutex)
				bool exited = false; // Run has returned (under mutex)
				_GMainContext* context = nullptr; // owned (a reference) and dispatched by the thread
				bool polling = false; // the thread waits in the context's poll (under mutex)
				~State();
			};
			// Wakes the thread from its wait: the condition or the context's poll (under mutex).
			static void Wake(State& s);
			static void Iterate(State& s, int timeoutMs);
			static void Run(std::shared_ptr<State> state);

			std::shared_ptr<State> m_State;
			std::thread m_Thread;
			std::thread::id m_Id;
	};
}

#endif
