/*
 * Carries messages and events between a data channel's user and its peer connection. Send and
 * SendText queue under m_Mutex and then have the connection flush; Close marks the state and
 * leaves the rest to the connection's CloseChannel. In the other direction the Fire methods pick
 * the handler under the lock but run it after release, so a handler may call back into the channel
 * without deadlock. Flags under the same lock keep the open and close handlers from running twice.
 */
#include "RtcDataChannel.h"

#include "DcepMessage.h"
#include "RtcLog.h"
#include "RtcPeerConnection.h"
#include "TaskThread.h"

namespace glimmet::webrtc
{
	// m_Protocol copies from init before init is moved away; this depends on m_Protocol being
	// declared ahead of m_Init.
	RtcDataChannel::RtcDataChannel(std::weak_ptr<RtcPeerConnection> pc, std::string label, DataChannelInit init):
		m_Pc(std::move(pc)), m_Label(std::move(label)), m_Protocol(init.protocol), m_Init(std::move(init))
	{
	}

	RtcDataChannel::~RtcDataChannel() = default;

	std::optional<uint16_t> RtcDataChannel::ID() const
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		return m_Stream;
	}

	DataChannelState RtcDataChannel::ReadyState() const
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		return m_State;
	}

	Error RtcDataChannel::Send(const uint8_t* data, size_t len)
	{
		// The locked pointer keeps the connection alive until PostFlush has returned.
		auto pc = m_Pc.lock();
		if (!pc) return std::string("data channel closed");
		uint32_t maxSize = pc->m_RemoteMaxMessage;
		if (len > maxSize) return "message of " + std::to_string(len) + " bytes exceeds the peer's limit of " + std::to_string(maxSize);
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			if (m_State != DataChannelState::Open) return std::string("data channel is not open");
			Outgoing o;
			// SCTP cannot carry an empty message, so one goes out as a single zero byte under a
			// PPID that marks it empty. Its size stays 0, so the buffered amount does not count
			// that byte.
			o.ppid = len ? PPID_BINARY : PPID_BINARY_EMPTY;
			o.data = len ? std::vector<uint8_t>(data, data + len) : std::vector<uint8_t>{0};
			o.size = len;
			m_Queue.push_back(std::move(o));
			m_Buffered += len;
		}
		pc->PostFlush();
		return std::nullopt;
	}

	Error RtcDataChannel::SendText(const std::string& text)
	{
		auto pc = m_Pc.lock();
		if (!pc) return std::string("data channel closed");
		uint32_t maxSize = pc->m_RemoteMaxMessage;
		// The limit applies to bytes, not characters: a two-byte UTF-8 letter counts as 2.
		if (text.size() > maxSize) return "message exceeds the peer's limit of " + std::to_string(maxSize);
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			if (m_State != DataChannelState::Open) return std::string("data channel is not open");
			Outgoing o;
			o.ppid = text.empty() ? PPID_STRING_EMPTY : PPID_STRING;
			o.data = text.empty() ? std::vector<uint8_t>{0} : std::vector<uint8_t>(text.begin(), text.end());
			o.size = text.size();
			m_Queue.push_back(std::move(o));
			m_Buffered += text.size();
		}
		pc->PostFlush();
		return std::nullopt;
	}

	void RtcDataChannel::OnOpen(std::function<void()> f)
	{
		std::function<void()> now;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			m_OnOpen = std::move(f);
			// Covers a handler set after the channel opened: FireOpen found none and left
			// m_OpenDelivered false, so this one is posted now. Once one handler has been
			// delivered, a later one is stored but not run.
			if (m_OpenFired && !m_OpenDelivered && m_OnOpen)
			{
				m_OpenDelivered = true;
				now = m_OnOpen;
			}
		}
		if (!now) return;
		if (auto pc = m_Pc.lock())
			pc->m_Callbacks->Post(now);
	}

	void RtcDataChannel::OnClose(std::function<void()> f)
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		m_OnClose = std::move(f);
	}

	void RtcDataChannel::OnMessage(std::function<void(const DataChannelMessage&)> f)
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		m_OnMessage = std::move(f);
	}

	void RtcDataChannel::OnBufferedAmountLow(std::function<void()> f)
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		m_OnBufferedLow = std::move(f);
	}

	void RtcDataChannel::OnError(std::function<void(const std::string&)> f)
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		m_OnError = std::move(f);
	}

	Error RtcDataChannel::Close()
	{
		auto pc = m_Pc.lock();
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			if (m_State == DataChannelState::Closing || m_State == DataChannelState::Closed) return std::nullopt;
			// From here Send and SendText refuse new messages, while those already in m_Queue stay
			// there. A second Close returns above without posting more work.
			m_State = DataChannelState::Closing;
		}
		if (!pc)
		{
			// With the connection gone nobody else would finish the close, so the handler runs
			// here, on the caller's thread.
			FireClose();
			return std::nullopt;
		}
		// The task holds its own reference, so the channel outlives a caller that drops it right
		// after Close.
		auto self = shared_from_this();
		pc->PostWork([self](RtcPeerConnection& p) { p.CloseChannel(self); });
		return std::nullopt;
	}

	void RtcDataChannel::FireOpen()
	{
		std::function<void()> f;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			if (m_OpenFired) return;
			m_OpenFired = true;
			// Without a handler only m_OpenFired is set, which lets OnOpen deliver the event
			// later.
			if (m_OnOpen)
			{
				m_OpenDelivered = true;
				f = m_OnOpen;
			}
		}
		if (f) f();
	}

	void RtcDataChannel::FireClose()
	{
		std::function<void()> f;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			m_State = DataChannelState::Closed;
			if (m_CloseFired) return;
			m_CloseFired = true;
			// Dropping the handlers also breaks the reference cycle of one that captured a shared
			// pointer to this channel.
			f = std::move(m_OnClose);
			// nothing runs after the close: drop what the callbacks hold
			m_OnOpen = nullptr;
			m_OnMessage = nullptr;
			m_OnBufferedLow = nullptr;
			m_OnError = nullptr;
		}
		if (f) f();
	}

	void RtcDataChannel::FireMessage(DataChannelMessage&& m)
	{
		std::function<void(const DataChannelMessage&)> f;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			// Once the close has fired, a message still on its way is dropped, so no message
			// handler starts after that.
			if (m_CloseFired) return;
			f = m_OnMessage;
		}
		if (f) f(m);
	}

	void RtcDataChannel::FireBufferedLow()
	{
		std::function<void()> f;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			if (m_CloseFired) return;
			f = m_OnBufferedLow;
		}
		if (f) f();
	}
}
