#ifndef GLIMMET_WEBRTC_RTC_TYPES_H
#define GLIMMET_WEBRTC_RTC_TYPES_H

// Small shared types of the WebRTC layer: the error value, session descriptions, states and the
// one-shot signal that callers wait on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace glimmet::webrtc
{
	// Failure of an operation: empty on success, otherwise the text of the failure.
	using Error = std::optional<std::string>;

	enum class SdpType { Offer, PrAnswer, Answer, Rollback };
	const char* SdpTypeName(SdpType t);                        // "offer", "pranswer", "answer", "rollback"
	std::optional<SdpType> SdpTypeFromName(const std::string& name);

	struct SessionDescription
	{
		SdpType type = SdpType::Offer;
		std::string sdp;
	};

	enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
	const char* PeerConnectionStateName(PeerConnectionState s); // "new", "connecting", ...

	enum class ICEGatheringState { New, Gathering, Complete };

	enum class DataChannelState { Connecting, Open, Closing, Closed };
	const char* DataChannelStateName(DataChannelState s);

	// One-shot signal: fired once, waited on by any number of threads.
	class OneShot
	{
		public:
			void Fire();
			bool Fired() const;
			void Wait() const;
			// true when fired within the time
			bool WaitFor(std::chrono::milliseconds timeout) const;

		private:
			mutable std::mutex m_Mutex;
			mutable std::condition_variable m_Cond;
			bool m_Fired = false;
	};

	// A message received on a data channel.
	struct DataChannelMessage
	{
		bool isString = false;
		std::vector<uint8_t> data;
	};

	// A local or remote ICE candidate as reported in a selected pair.
	struct CandidateInfo
	{
		std::string address;
		uint16_t port = 0;
		std::string type; // "host", "srflx", "prflx", "relay"
	};

	struct CandidatePair
	{
		CandidateInfo local;
		CandidateInfo remote;
	};
}

#endif
