#ifndef GLIMMET_WEBRTC_RTC_LOG_H
#define GLIMMET_WEBRTC_RTC_LOG_H

// Log lines of the WebRTC layer. By default one line of plain text on standard error, prefixed
// with the local date and time; the embedding program may route them elsewhere.

#include <functional>
#include <sstream>
#include <string>

namespace glimmet::webrtc
{
	enum class RtcLogLevel { Error, Warning, Info, Debug };

	using RtcLogSink = std::function<void(RtcLogLevel, const std::string&)>;
	void SetRtcLogSink(RtcLogSink sink);    // empty sink: back to standard error
	void SetRtcLogLevel(RtcLogLevel level); // lines above this level are dropped (default Info)
	bool RtcLogEnabled(RtcLogLevel level);
	void RtcLogLine(RtcLogLevel level, const std::string& text);

	template<typename... Args>
	void RtcLog(RtcLogLevel level, Args&&... args)
	{
		if (!RtcLogEnabled(level)) return;
		std::ostringstream s;
		(s << ... << args);
		RtcLogLine(level, s.str());
	}
}

#endif
