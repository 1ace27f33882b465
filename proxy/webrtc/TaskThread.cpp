#include "TaskThread.h"

#include <pthread.h>

#include <vector>

namespace glimmet::webrtc
{
	TaskThread::TaskThread(std::string name): m_State(std::make_shared<State>())
	{
		m_State->name = std::move(name);
		m_Thread = std::thread(&TaskThread::Run, m_State);
		m_Id = m_Thread.get_id();
	}

	TaskThread::~TaskThread()
	{
		Stop();
		// Destroyed from the thread itself: it ends after the current task, with nobody left to
		// join it, so it is detached (it holds the state it still reads).
		if (m_Thread.joinable()) m_Thread.detach();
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
