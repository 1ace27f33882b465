#include "TaskThread.h"

#include <glib.h>
#include <pthread.h>

#include <vector>

namespace glimmet::webrtc
{
	TaskThread::State::~State()
	{
		if (context) g_main_context_unref(context);
	}

	TaskThread::TaskThread(std::string name, bool withMainContext): m_State(std::make_shared<State>())
	{
		m_State->name = std::move(name);
		if (withMainContext) m_State->context = g_main_context_new();
		m_Thread = std::thread(&TaskThread::Run, m_State);
		m_Id = m_Thread.get_id();
		if (withMainContext)
		{
			// the context is the thread's from the start: until it has taken it, another thread
			// could take it in its place
			std::unique_lock<std::mutex> l(m_State->mutex);
			m_State->cond.wait(l, [this] { return m_State->started; });
		}
	}

	TaskThread::~TaskThread()
	{
		Stop();
		// Destroyed from the thread itself: it ends after the current task, with nobody left to
		// join it, so it is detached (it holds the state it still reads).
		if (m_Thread.joinable()) m_Thread.detach();
	}

	void TaskThread::Wake(State& s)
	{
		if (!s.context)
			s.cond.notify_one();
		else if (s.polling)
			g_main_context_wakeup(s.context);
	}

	void TaskThread::Post(std::function<void()> task)
	{
		std::lock_guard<std::mutex> l(m_State->mutex);
		if (m_State->stopping) return;
		m_State->tasks.push_back(std::move(task));
		Wake(*m_State);
	}

	uint64_t TaskThread::PostDelayed(std::chrono::milliseconds delay, std::function<void()> task)
	{
		std::lock_guard<std::mutex> l(m_State->mutex);
		if (m_State->stopping) return 0;
		uint64_t id = m_State->nextTimerId++;
		m_State->timers.emplace(Clock::now() + delay, std::make_pair(id, std::move(task)));
		Wake(*m_State);
		return id;
	}

	void TaskThread::CancelTimer(uint64_t id)
	{
		std::function<void()> dropped; // destroyed outside the lock
		std::lock_guard<std::mutex> l(m_State->mutex);
		for (auto it = m_State->timers.begin(); it != m_State->timers.end(); ++it)
			if (it->second.first == id)
			{
				dropped = std::move(it->second.second);
				m_State->timers.erase(it);
				break;
			}
	}

	void TaskThread::Stop()
	{
		{
			std::lock_guard<std::mutex> l(m_State->mutex);
			m_State->stopping = true;
			if (m_State->context)
				Wake(*m_State);
			else
				m_State->cond.notify_all();
		}
		if (m_Thread.joinable() && !IsCurrent()) m_Thread.join();
	}

	// One pass of the context: waits at most timeoutMs (-1: no limit) for a source or a wake-up,
	// then dispatches what is ready.
	void TaskThread::Iterate(State& s, int timeoutMs)
	{
		static thread_local std::vector<GPollFD> fds(8);
		gint priority = 0;
		g_main_context_prepare(s.context, &priority);
		gint timeout = -1;
		gint n;
		while ((n = g_main_context_query(s.context, priority, &timeout, fds.data(), static_cast<gint>(fds.size()))) >
			static_cast<gint>(fds.size()))
			fds.resize(static_cast<size_t>(n));
		if (timeoutMs >= 0 && (timeout < 0 || timeoutMs < timeout)) timeout = timeoutMs;
		g_main_context_get_poll_func(s.context)(fds.data(), static_cast<guint>(n), timeout);
		g_main_context_check(s.context, priority, fds.data(), n);
		g_main_context_dispatch(s.context);
	}

	void TaskThread::Run(std::shared_ptr<State> s)
	{
		pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
		if (s->context)
		{
			g_main_context_acquire(s->context);
			g_main_context_push_thread_default(s->context);
		}
		std::deque<std::function<void()>> batch;
		std::unique_lock<std::mutex> l(s->mutex);
		s->started = true;
		s->cond.notify_all();
		for (;;)
		{
			if (!s->tasks.empty())
			{
				// everything posted so far, in one go: one lock per batch, not per task
				batch.swap(s->tasks);
				l.unlock();
				for (auto& task: batch)
				{
					task();
					task = nullptr; // release what it holds before the next one runs
				}
				batch.clear();
				// and the context's ready sources before the next batch, so that a steady stream of
				// posts does not hold back the sockets and timers
				if (s->context) Iterate(*s, 0);
				l.lock();
				continue;
			}
			if (s->stopping) break;
			int waitMs = -1;
			if (!s->timers.empty())
			{
				auto first = s->timers.begin();
				auto now = Clock::now();
				if (first->first <= now)
				{
					auto task = std::move(first->second.second);
					s->timers.erase(first);
					l.unlock();
					task();
					task = nullptr;
					l.lock();
					continue;
				}
				if (!s->context)
				{
					s->cond.wait_until(l, first->first);
					continue;
				}
				auto left = std::chrono::ceil<std::chrono::milliseconds>(first->first - now).count();
				waitMs = static_cast<int>(std::min<decltype(left)>(left, 60 * 1000));
			}
			else if (!s->context)
			{
				s->cond.wait(l);
				continue;
			}
			s->polling = true;
			l.unlock();
			Iterate(*s, waitMs);
			l.lock();
			s->polling = false;
		}
		auto timers = std::move(s->timers);
		s->exited = true;
		s->cond.notify_all();
		l.unlock();
		if (s->context)
		{
			// what the sources still hold goes with them; the context may be dispatched by another
			// owner (or nobody) from now on
			g_main_context_pop_thread_default(s->context);
			g_main_context_release(s->context);
		}
	}
}
