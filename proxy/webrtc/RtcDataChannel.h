#ifndef GLIMMET_WEBRTC_RTC_DATA_CHANNEL_H
#define GLIMMET_WEBRTC_RTC_DATA_CHANNEL_H

// A WebRTC data channel (RFC 8831, opened with RFC 8832's DCEP). Every method may be called
// from any thread; the open, message and close callbacks run on the peer connection's callback
// thread, one at a time and in order, and may block (a blocked message callback holds back the
// peer through SCTP's receive window, not through a blocked library thread); the
// buffered-amount-low callback runs on a thread of its own.

#include "RtcTypes.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace glimmet::webrtc
{
	class RtcPeerConnection;

	struct DataChannelInit
	{
		bool ordered = true;
		std::optional<uint16_t> maxRetransmits;
		std::optional<uint16_t> maxPacketLifeTime; // milliseconds
		std::string protocol;
	};

	class RtcDataChannel: public std::enable_shared_from_this<RtcDataChannel>
	{
		public:
			~RtcDataChannel();

			std::string Label() const { return m_Label; }
			std::string Protocol() const { return m_Protocol; }
			bool Ordered() const { return m_Init.ordered; }
			std::optional<uint16_t> ID() const;        // the SCTP stream, once assigned
			DataChannelState ReadyState() const;

			// Queues one message; fails when the channel is not open or the message is longer than
			// the peer's a=max-message-size.
			Error Send(const uint8_t* data, size_t len);
			Error Send(const std::vector<uint8_t>& data) { return Send(data.data(), data.size()); }
			Error SendText(const std::string& text);

			// Bytes queued by Send and not yet taken by SCTP.
			uint64_t BufferedAmount() const { return m_Buffered.load(); }
			void SetBufferedAmountLowThreshold(uint64_t threshold) { m_LowThreshold = threshold; }
			uint64_t BufferedAmountLowThreshold() const { return m_LowThreshold.load(); }

			void OnOpen(std::function<void()> f);      // runs at once (posted) when already open
			void OnClose(std::function<void()> f);
			void OnMessage(std::function<void(const DataChannelMessage&)> f);
			void OnBufferedAmountLow(std::function<void()> f); // when the amount falls to the threshold or below
			void OnError(std::function<void(const std::string&)> f);

			// Starts the closing: queued messages go first, then the stream is reset (RFC 8831 6.7).
			Error Close();

		private:
			friend class RtcPeerConnection;
			struct Outgoing
			{
				uint32_t ppid;
				std::vector<uint8_t> data;
				size_t size; // counted in the buffered amount
			};

			RtcDataChannel(std::weak_ptr<RtcPeerConnection> pc, std::string label, DataChannelInit init);
			void FireOpen();
			void FireClose();
			void FireMessage(DataChannelMessage&& m);
			void FireBufferedLow();

			std::weak_ptr<RtcPeerConnection> m_Pc;
			const std::string m_Label;
			std::string m_Protocol;
			DataChannelInit m_Init;
			std::atomic<uint64_t> m_Buffered{0};
			std::atomic<uint64_t> m_LowThreshold{0};

			mutable std::mutex m_Mutex; // guards what follows
			std::optional<uint16_t> m_Stream;
			DataChannelState m_State = DataChannelState::Connecting;
			bool m_Negotiated = false;  // our DCEP open acknowledged (or theirs received)
			bool m_OpenFired = false, m_OpenDelivered = false, m_CloseFired = false;
			bool m_ResetSent = false, m_ResetReceived = false;
			std::deque<Outgoing> m_Queue; // waiting for SCTP send space; owned by the peer connection's thread
			std::function<void()> m_OnOpen, m_OnClose, m_OnBufferedLow;
			std::function<void(const DataChannelMessage&)> m_OnMessage;
			std::function<void(const std::string&)> m_OnError;
	};
}

#endif
