// The task thread of a peer connection, plain and dispatching a GLib main context (the one that
// runs the ICE agent, where a task posted while the thread waits in the context's poll must
// wake it): its order of tasks and timers, and its end when its last owner lets go of it from
// inside one of its own tasks (the callback thread of a peer
// connection that its user drops in a callback). That thread must not be left unjoined and
// not detached: ThreadSanitizer (scripts/tsan.sh) reports such a thread as leaked.
#include "TaskThread.h"

#include <glib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <memory>
#include <vector>

using namespace glimmet::webrtc;
using namespace std::chrono_literals;

namespace
{
	struct Mode
	{
		const char* name;
		bool withMainContext;
	};
	const Mode kModes[] = {{"plain", false}, {"main context", true}};
}

TEST(TaskThread, TasksAndTimersRunInOrder)
{
	for (const auto& mode: kModes)
	{
		SCOPED_TRACE(mode.name);
		TaskThread thread("order", mode.withMainContext);
		EXPECT_EQ(thread.MainContext() != nullptr, mode.withMainContext);
		std::vector<int> seen;
		std::promise<void> done;
		thread.PostDelayed(30ms, [&] { seen.push_back(3); });
		const uint64_t cancelled = thread.PostDelayed(10ms, [&] { seen.push_back(99); });
		thread.CancelTimer(cancelled);
		thread.Post([&] { seen.push_back(1); });
		thread.Post([&] { seen.push_back(2); });
		thread.PostDelayed(60ms, [&] { done.set_value(); });
		ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
		thread.Stop();
		EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
	}
}

// Tasks posted one at a time from another thread while the thread sleeps between them (in the
// condition or in the context's poll, with no timer to end the wait): each must wake it.
TEST(TaskThread, EachPostWakesTheWaitingThread)
{
	for (const auto& mode: kModes)
	{
		SCOPED_TRACE(mode.name);
		TaskThread thread("wake", mode.withMainContext);
		for (int i = 0; i < 50; i++)
		{
			std::promise<void> ran;
			if (i % 10 == 0) std::this_thread::sleep_for(5ms); // let it reach the wait
			thread.Post([&] { ran.set_value(); });
			ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "task " << i << " did not run";
		}
		// a timer set while the thread waits with no deadline
		std::this_thread::sleep_for(5ms);
		std::promise<void> fired;
		thread.PostDelayed(20ms, [&] { fired.set_value(); });
		ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
	}
}

TEST(TaskThread, LastOwnerLetsGoFromInside)
{
	for (int round = 0; round < 20; round++)
	{
		auto thread = std::make_shared<TaskThread>("self", round % 2 == 1);
		auto ran = std::make_shared<std::atomic<int>>(0);
		std::promise<void> gate, released;
		auto opened = gate.get_future().share();
		auto weak = std::weak_ptr<TaskThread>(thread);
		thread->Post([ran] { ran->fetch_add(1); });
		// the task keeps an owner and drops it once the test's own is gone: the destructor then
		// runs on the thread itself
		thread->Post([keep = thread, opened, &released, ran]() mutable {
			opened.wait();
			ran->fetch_add(1);
			keep.reset();
			released.set_value();
		});
		thread.reset();
		gate.set_value();
		ASSERT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
		EXPECT_TRUE(weak.expired());
		EXPECT_EQ(ran->load(), 2);
	}
}

// The context is the thread's own from construction on (no other thread may take it and run the
// ICE agent's work in its place), and its sources are dispatched while tasks keep coming: a task
// that posts the next one must not hold back the socket and the timers.
TEST(TaskThread, ContextIsTheThreadsAndItsSourcesRunBesideASteadyStreamOfTasks)
{
	for (int round = 0; round < 20; round++)
	{
		TaskThread thread("owned", true);
		ASSERT_FALSE(g_main_context_acquire(thread.MainContext())) << "round " << round;
	}

	TaskThread thread("busy", true);
	struct Shared
	{
		std::atomic<bool> sourceRan{false};
		std::atomic<bool> ranWhileTasksCame{false};
		std::atomic<int> tasks{0};
		std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + 3s;
		std::function<void()> next;
	} shared;
	shared.next = [&] {
		shared.tasks++;
		if (!shared.sourceRan && std::chrono::steady_clock::now() < shared.deadline) thread.Post(shared.next);
	};
	thread.Post(shared.next);
	// the stream is under way before the source comes
	while (shared.tasks < 1000 && std::chrono::steady_clock::now() < shared.deadline) std::this_thread::sleep_for(1ms);
	GSource* idle = g_idle_source_new();
	g_source_set_callback(
		idle,
		[](gpointer p) -> gboolean {
			auto* shared = static_cast<Shared*>(p);
			shared->ranWhileTasksCame = std::chrono::steady_clock::now() < shared->deadline;
			shared->sourceRan = true;
			return G_SOURCE_REMOVE;
		},
		&shared, nullptr);
	g_source_attach(idle, thread.MainContext());
	g_source_unref(idle);
	while (!shared.sourceRan && std::chrono::steady_clock::now() < shared.deadline + 1s) std::this_thread::sleep_for(1ms);
	thread.Stop();
	EXPECT_TRUE(shared.sourceRan);
	EXPECT_TRUE(shared.ranWhileTasksCame) << "the source waited behind " << shared.tasks << " tasks";
	EXPECT_GT(shared.tasks.load(), 0);
}
