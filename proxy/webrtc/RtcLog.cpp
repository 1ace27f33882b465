/*
 * Holds one process-wide sink and level: a line goes to the sink if one is set, otherwise to
 * standard error. RtcLogLine itself does not test the level.
 */
#include "RtcLog.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace glimmet::webrtc
{
	namespace
	{
		std::mutex g_SinkMutex;
		RtcLogSink g_Sink;
		std::atomic<int> g_Level{static_cast<int>(RtcLogLevel::Info)};
	}

	void SetRtcLogSink(RtcLogSink sink)
	{
		std::lock_guard<std::mutex> l(g_SinkMutex);
		g_Sink = std::move(sink);
	}

	void SetRtcLogLevel(RtcLogLevel level) { g_Level = static_cast<int>(level); }

	bool RtcLogEnabled(RtcLogLevel level) { return static_cast<int>(level) <= g_Level.load(); }

	void RtcLogLine(RtcLogLevel level, const std::string& text)
	{
		// Held while the sink runs, so lines come out one at a time; a sink must not log or
		// replace itself.
		std::lock_guard<std::mutex> l(g_SinkMutex);
		if (g_Sink)
		{
			g_Sink(level, text);
			return;
		}
		std::time_t now = std::time(nullptr);
		std::tm tm{};
		localtime_r(&now, &tm);
		char stamp[32];
		std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tm);
		std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
	}
}
