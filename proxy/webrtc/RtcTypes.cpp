/*
 * Turns the layer's enum values into their text names, reads SDP type names back, and implements
 * the one-shot signal that threads wait on. The signal's flag is read and set under one mutex and
 * is not reset here, so a wait that starts after the firing returns at once.
 */
#include "RtcTypes.h"

namespace glimmet::webrtc
{
	const char* SdpTypeName(SdpType t)
	{
		switch (t)
		{
			case SdpType::Offer: return "offer";
			case SdpType::PrAnswer: return "pranswer";
			case SdpType::Answer: return "answer";
			case SdpType::Rollback: return "rollback";
		}
		// Reached only by a value outside the enum, such as one made by a cast.
		return "offer";
	}

	std::optional<SdpType> SdpTypeFromName(const std::string& name)
	{
		if (name == "offer") return SdpType::Offer;
		if (name == "pranswer") return SdpType::PrAnswer;
		if (name == "answer") return SdpType::Answer;
		if (name == "rollback") return SdpType::Rollback;
		// The match is exact and case-sensitive: "Offer" gives nullopt.
		return std::nullopt;
	}

	const char* PeerConnectionStateName(PeerConnectionState s)
	{
		switch (s)
		{
			case PeerConnectionState::New: return "new";
			case PeerConnectionState::Connecting: return "connecting";
			case PeerConnectionState::Connected: return "connected";
			case PeerConnectionState::Disconnected: return "disconnected";
			case PeerConnectionState::Failed: return "failed";
			case PeerConnectionState::Closed: return "closed";
		}
		return "new";
	}

	const char* DataChannelStateName(DataChannelState s)
	{
		switch (s)
		{
			case DataChannelState::Connecting: return "connecting";
			case DataChannelState::Open: return "open";
			case DataChannelState::Closing: return "closing";
			case DataChannelState::Closed: return "closed";
		}
		return "closed";
	}

	void OneShot::Fire()
	{
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			m_Fired = true;
		}
		// Notified after the lock is released, so a woken thread does not block on a mutex still
		// held here.
		m_Cond.notify_all();
	}

	bool OneShot::Fired() const
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		return m_Fired;
	}

	void OneShot::Wait() const
	{
		std::unique_lock<std::mutex> l(m_Mutex);
		// The predicate covers spurious wakeups and a Fire that came before the wait.
		m_Cond.wait(l, [this] { return m_Fired; });
	}

	bool OneShot::WaitFor(std::chrono::milliseconds timeout) const
	{
		std::unique_lock<std::mutex> l(m_Mutex);
		return m_Cond.wait_for(l, timeout, [this] { return m_Fired; });
	}
}
