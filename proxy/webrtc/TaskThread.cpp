#include "TaskThread.h"

#include <pthread.h>

#include <vector>

namespace glimmet::webrtc
{
	// Joins the threads whose owner let go of them from inside, when the next such thread comes.
	// It lives for the process (threads may still come during exit).
	struct TaskThreadReaper
	{
		std::mutex mutex;
		std::vector<std::pair<std::thread, std::shared_ptr<TaskThread::State>>> threads;

		static TaskThreadReaper& Instance()
		{
			static auto* reaper = new TaskThreadReaper();
			return *reaper;
		}

		static bool Exited(const std::shared_ptr<TaskThread::State>& s, std::chrono::milliseconds wait)
		{
			std::unique_lock<std::mutex> l(s->mutex);
			return s->cond.wait_for(l, wait, [&] { return s->exited; });
		}

		void Add(std::thread t, std::shared_ptr<TaskThread::State> s)
		{
			std::vector<std::thread> done;
			{
				std::lock_guard<std::mutex> l(mutex);
				for (auto it = threads.begin(); it != threads.end();)
				{
					if (Exited(it->second, std::chrono::milliseconds(0)))
					{
						done.push_back(std::move(it->first));
						it = threads.erase(it);
					}
					else
						++it;
				}
				threads.emplace_back(std::move(t), std::move(s));
			}
			for (auto& d: done) d.join();
		}
	};

	TaskThread::TaskThread(std::string name): m_State(std::make_shared<State>())
	{
		m_State->name = std::move(name);
		m_Thread = std::thread(&TaskThread::Run, m_State);
		m_Id = m_Thread.get_id();
	}

	TaskThread::~TaskThread()
	{
		Stop();
		if (m_Thread.joinable()) TaskThreadReaper::Instance().Add(std::move(m_Thread), m_State); // destroyed from the thread itself
	}

	void TaskThread::Post(std::function<void()> task)
	{
		{
			std::lock_guard<std::mutex> l(m_State->mutex);
			if (m_State->stopping) return;
			m_State->tasks.push_back(std::move(task));
		}
		m_State->cond.notify_one();
	}

	uint64_t TaskThread::PostDelayed(std::chrono::milliseconds delay, std::function<void()> task)
	{
		uint64_t id;
		{
			std::lock_guard<std::mutex> l(m_State->mutex);
			if (m_State->stopping) return 0;
			id = m_State->nextTimerId++;
			m_State->timers.emplace(Clock::now() + delay, std::make_pair(id, std::move(task)));
		}
		m_State->cond.notify_one();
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
		}
		m_State->cond.notify_all();
		if (m_Thread.joinable() && !IsCurrent()) m_Thread.join();
	}

	void TaskThread::Run(std::shared_ptr<State> s)
	{
		pthread_setname_np(pthread_self(), s->name.substr(0, 15).c_str());
		std::unique_lock<std::mutex> l(s->mutex);
		for (;;)
		{
			std::function<void()> task;
			if (!s->tasks.empty())
			{
				task = std::move(s->tasks.front());
				s->tasks.pop_front();
			}
			else if (s->stopping)
				break;
			else if (!s->timers.empty())
			{
				auto first = s->timers.begin();
				if (first->first <= Clock::now())
				{
					task = std::move(first->second.second);
					s->timers.erase(first);
				}
				else
				{
					s->cond.wait_until(l, first->first);
					continue;
				}
			}
			else
			{
				s->cond.wait(l);
				continue;
			}
			l.unlock();
			task();
			task = nullptr; // release what it holds outside the lock
			l.lock();
		}
		auto timers = std::move(s->timers);
		s->exited = true;
		s->cond.notify_all();
		l.unlock();
	}
}
