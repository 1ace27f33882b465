#ifndef GLIMMET_WEBRTC_RTC_PEER_CONNECTION_H
#define GLIMMET_WEBRTC_RTC_PEER_CONNECTION_H

// A WebRTC peer connection carrying data channels only: ICE (libnice), DTLS 1.2 (OpenSSL),
// SCTP (libusrsctp) and DCEP, with full (non-trickle) offer and answer.
//
// Threads: the ICE agent (its checks, timers and socket), DTLS, SCTP and the channels' queues run
// on this connection's task thread, so a datagram goes from the socket through DTLS and SCTP to
// the channel's queue without a hand-off; the user callbacks run on this connection's callback thread,
// except the buffered-amount-low callbacks, which have a thread of their own, so that a message
// callback that blocks (holding back the peer) cannot hold back the sending side.
// Public methods may be called from any thread (also from inside the callbacks).

#include "RtcApi.h"
#include "RtcDataChannel.h"
#include "RtcTypes.h"
#include "Sdp.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace glimmet::webrtc
{
	class TaskThread;
	class IceAgent;
	class DtlsTransport;
	class DtlsCertificate;
	class SctpAssociation;

	const size_t RTC_RECEIVE_QUEUE_HIGH = 1024 * 1024; // received bytes waiting for the callbacks before SCTP reading pauses
	const size_t RTC_RECEIVE_QUEUE_LOW = 256 * 1024;   // ... and resumes
	const size_t RTC_EARLY_DATAGRAMS = 32;             // DTLS datagrams kept while DTLS is not set up yet
	const std::chrono::milliseconds RTC_CLOSE_WAIT{5000}; // longest wait of Close for the teardown

	class RtcPeerConnection: public std::enable_shared_from_this<RtcPeerConnection>
	{
		public:
			~RtcPeerConnection();

			std::pair<SessionDescription, Error> CreateOffer();
			std::pair<SessionDescription, Error> CreateAnswer();
			Error SetLocalDescription(const SessionDescription& desc); // starts the ICE gathering
			Error SetRemoteDescription(const SessionDescription& desc);
			// Our description with every candidate gathered so far.
			std::optional<SessionDescription> LocalDescription() const;
			std::optional<SessionDescription> RemoteDescription() const;
			// Fired when the ICE gathering is complete; take it before SetLocalDescription.
			std::shared_ptr<OneShot> GatheringCompletePromise();
			ICEGatheringState GatheringState() const;
			PeerConnectionState ConnectionState() const;

			std::pair<std::shared_ptr<RtcDataChannel>, Error> CreateDataChannel(const std::string& label,
				const DataChannelInit& init = {});
			// Data channels the peer opens.
			void OnDataChannel(std::function<void(std::shared_ptr<RtcDataChannel>)> f);
			void OnConnectionStateChange(std::function<void(PeerConnectionState)> f);
			std::optional<CandidatePair> SelectedCandidatePair() const;
			Error Close();

		private:
			friend class RtcApi;
			friend class RtcDataChannel;
			RtcPeerConnection() = default;
			Error Init(const RtcSettings& settings, const std::vector<LocalInterfaceAddress>& interfaces,
				const RtcConfiguration& config);

			// all below run on the task thread
			Error ApplyRemoteIce(); // the remote credentials and candidates to the ICE agent; not under m_Mutex
			void StartTransports();
			void OnIceState(int state);
			void OnDatagram(const uint8_t* data, size_t len); // straight from the ICE socket
			void OnDtlsConnected();
			void OnSctpConnected();
			void OnSctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t>&& message);
			void OnIncomingReset(uint16_t stream);
			void OnOutgoingResetDone(uint16_t stream);
			void OpenLocalChannel(const std::shared_ptr<RtcDataChannel>& ch);
			void Flush();
			void CloseChannel(const std::shared_ptr<RtcDataChannel>& ch);
			void ChannelClosed(const std::shared_ptr<RtcDataChannel>& ch);
			void Teardown(PeerConnectionState finalState);
			void SetState(PeerConnectionState s);
			void MessageDelivered(size_t bytes);
			std::string BuildLocalSdp() const;
			void PostFlush();
			// A user callback for the callback thread. Posted on the task thread, the callbacks keep
			// their order and go over in one hand-off after the work under way (one wake-up of the
			// callback thread for a batch of messages); from other threads, at once.
			void PostCallback(std::function<void()> f);
			void HandCallbacksOver();
			void PostWork(std::function<void(RtcPeerConnection&)> f); // runs f on the task thread while we live

			std::shared_ptr<TaskThread> m_Worker, m_Callbacks;
			std::shared_ptr<TaskThread> m_LowEvents; // buffered-amount-low callbacks, apart from the message callbacks
			std::shared_ptr<IceAgent> m_Ice;
			std::shared_ptr<DtlsCertificate> m_Cert;
			std::shared_ptr<DtlsTransport> m_Dtls;
			std::shared_ptr<SctpAssociation> m_Sctp;
			DtlsSettings m_DtlsSettings;

			mutable std::mutex m_Mutex; // guards what follows
			bool m_Offerer = false;
			bool m_DtlsClient = false;
			bool m_Closed = false;     // torn down (locally or by the peer)
			bool m_UserClosed = false; // Close was called
			bool m_TransportsStarted = false;
			bool m_HaveLocal = false;
			bool m_IceConnected = false;
			std::optional<SessionDescription> m_LocalDesc, m_RemoteDesc;
			std::optional<DataMediaInfo> m_Remote;
			std::optional<Sdp> m_RemoteSdp;
			uint64_t m_SessionId = 0;
			std::string m_LocalSetup;
			std::string m_Mid = "0";
			bool m_LegacySctpmap = false;
			bool m_Bundle = true;
			std::shared_ptr<OneShot> m_Gathered = std::make_shared<OneShot>();
			ICEGatheringState m_GatheringState = ICEGatheringState::New;
			PeerConnectionState m_State = PeerConnectionState::New;
			std::map<uint16_t, std::shared_ptr<RtcDataChannel>> m_Channels;   // by stream
			std::vector<std::shared_ptr<RtcDataChannel>> m_Pending;           // local channels without a stream yet
			uint16_t m_NextStream = 0;
			std::atomic<uint32_t> m_RemoteMaxMessage{65536};
			std::function<void(std::shared_ptr<RtcDataChannel>)> m_OnDataChannel;
			std::function<void(PeerConnectionState)> m_OnStateChange;

			// task-thread state
			std::vector<std::vector<uint8_t>> m_Early;
			std::vector<std::function<void()>> m_CallbackBatch;
			std::vector<std::shared_ptr<RtcDataChannel>> m_FlushList; // Flush's list of channels, kept for its buffer
			std::atomic<bool> m_FlushPosted{false};
			// One lock for both: a pause decided on the task thread and the deliveries on the
			// callback thread that end it must not interleave, or the resume is lost.
			std::mutex m_ReceivedMutex;
			size_t m_Received = 0;
			bool m_ReadPaused = false;
	};
}

#endif
