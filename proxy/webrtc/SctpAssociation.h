#ifndef GLIMMET_WEBRTC_SCTP_ASSOCIATION_H
#define GLIMMET_WEBRTC_SCTP_ASSOCIATION_H

// One SCTP association over DTLS through libusrsctp's AF_CONN sockets (RFC 8261). The socket
// is non-blocking: packets come in through ReceivePacket, readiness through usrsctp's upcall.
// The checksum of every packet is computed and checked here (Crc32c.h), not by usrsctp.
// While the owner's task thread is inside a call into usrsctp, the packets usrsctp makes go
// straight to sendPacket and readiness is handled when the call returns; packets and readiness
// from usrsctp's own timer thread are posted to the task thread; messages are read in pull mode, so while the
// owner pauses reading the data stays in SCTP's receive window and the peer is held back.
// Every method except the packet-output path runs on the owner's task thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct socket;

namespace glimmet::webrtc
{
	class TaskThread;

	const size_t SCTP_MAX_MESSAGE_SIZE = 262144;       // largest message we take from the peer (our a=max-message-size)
	const int SCTP_SOCKET_BUFFER = 1024 * 1024;         // usrsctp send and receive buffer
	const uint32_t SCTP_PATH_MTU = 1200;                // SCTP packet size inside DTLS
	const uint16_t SCTP_STREAMS = 1024;                 // streams offered in each direction
	// A stream reset that SCTP refuses for now (another reset of the association still waits for
	// its answer, or the peer denied it) is asked again after this delay, up to this many times.
	const std::chrono::milliseconds SCTP_RESET_RETRY_DELAY{50};
	const int SCTP_RESET_ATTEMPTS = 40;

	struct SctpCallbacks
	{
		// One SCTP packet for DTLS, on the task thread: sent at once from inside our calls into
		// usrsctp, posted when usrsctp makes it on its own timer thread; still run after Close, so
		// that a final ABORT gets out.
		std::function<void(const uint8_t*, size_t)> sendPacket;
		std::function<void()> onConnected;
		std::function<void(uint16_t stream, uint32_t ppid, std::vector<uint8_t>&& message)> onMessage;
		std::function<void(uint16_t stream)> onIncomingReset;  // the peer reset its side of the stream
		std::function<void(uint16_t stream)> onOutgoingResetDone;
		std::function<void(uint16_t stream)> onOutgoingResetFailed; // refused after every retry
		std::function<void()> onWritable;                     // send space is available again
		std::function<void(const std::string& reason)> onClosed; // association ended
	};

	enum class SctpSendResult { Sent, WouldBlock, Failed };

	struct SctpSendOptions
	{
		bool ordered = true;
		int prPolicy = 0;      // 0 reliable, 1 max retransmits, 2 lifetime in ms
		uint32_t prValue = 0;
	};

	class SctpAssociation: public std::enable_shared_from_this<SctpAssociation>
	{
		public:
			static std::shared_ptr<SctpAssociation> Create(std::shared_ptr<TaskThread> thread, uint16_t localPort, uint16_t remotePort,
				SctpCallbacks callbacks, std::string* error);
			~SctpAssociation();

			void Connect();
			void ReceivePacket(const uint8_t* data, size_t len);
			SctpSendResult Send(uint16_t stream, uint32_t ppid, const uint8_t* data, size_t len, const SctpSendOptions& options);
			bool ResetStream(uint16_t stream);
			void SetReadPaused(bool paused); // resuming reads what waits
			void Close();                    // abort, no more callbacks
			bool Connected() const { return m_Connected; }

		private:
			SctpAssociation() = default;
			class Driving; // marks the task thread as inside a call into usrsctp for this association
			static int Output(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t setDf);
			static void Upcall(struct socket* sock, void* arg, int flags);
			void ProcessEvents();
			void ReadAll();
			void HandleNotification(const uint8_t* data, size_t len);
			void Ended(const std::string& reason);
			// One request to reset our side of the stream; attempt counts from 1. A refusal that may
			// pass later is retried on the task thread; false when the reset cannot be made.
			bool RequestReset(uint16_t stream, int attempt);
			void RetryReset(uint16_t stream, int attempt);

			std::shared_ptr<TaskThread> m_Thread;
			struct socket* m_Socket = nullptr;
			uintptr_t m_Id = 0;
			uint16_t m_LocalPort = 5000, m_RemotePort = 5000;
			SctpCallbacks m_Callbacks;
			bool m_Connected = false, m_Closed = false, m_ReadPaused = false;
			std::map<uint16_t, std::vector<uint8_t>> m_Partial; // messages being reassembled, by stream
			std::map<uint16_t, int> m_ResetAttempts;              // our resets waiting for the peer, by stream
			std::vector<uint8_t> m_Notification;
			std::vector<uint8_t> m_ReadBuf;
			bool m_EventsPending = false; // an upcall came while driving: handled when the call returns
	};
}

#endif
