#ifndef GLIMMET_WEBRTC_ICE_AGENT_H
#define GLIMMET_WEBRTC_ICE_AGENT_H

// ICE for one peer connection over libnice: one stream with one UDP component, full ICE
// (RFC 8445), no ICE-TCP, no UPnP, no mDNS. The agent lives on the GLib main context given to
// Create, which the peer connection's own thread dispatches: its checks, timers and socket reads
// and every call into libnice run there, so datagrams (and the connectivity checks among them)
// are handled where they are used and libnice is used from one thread. The other methods may be
// called from any thread: they run their work on that context's thread and wait for it.

#include "RtcTypes.h"
#include "Sdp.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct _GMainContext;

namespace glimmet::webrtc
{
	enum class IceState { New, Checking, Connected, Failed, Closed };

	// Kernel receive buffer of the selected socket: room for a full SCTP window of datagrams, so
	// that a burst is not dropped while the connection's thread is busy with the one before.
	const int ICE_SOCKET_RECEIVE_BUFFER = 1024 * 1024;

	struct IceAgentSettings
	{
		bool controlling = false;
		std::vector<std::string> localAddresses; // IP literals to gather on (already filtered)
		uint16_t minPort = 0, maxPort = 0;       // 0, 0: any port
		std::string stunAddress;                 // IP literal, empty: no STUN
		uint16_t stunPort = 3478;
		std::vector<std::string> nat1To1Addresses; // announced as srflx next to each UDP host candidate
	};

	// Datagrams queued for one system call at most (see IceAgent::Send).
	const size_t ICE_SEND_BATCH = 64;

	struct IceAgentCallbacks
	{
		// All on the thread that dispatches the agent's context.
		std::function<void(const uint8_t* data, size_t len)> onData;
		// A datagram was queued: Flush is to run on that thread soon, after the work under way
		// (a task posted to it). Unset: every datagram is sent at once.
		std::function<void()> scheduleFlush;
		std::function<void()> onGatheringDone;
		std::function<void(IceState)> onState;
	};

	class IceAgent
	{
		public:
			// context: the main context the agent runs on, dispatched by one thread.
			static std::shared_ptr<IceAgent> Create(const IceAgentSettings& settings, IceAgentCallbacks callbacks,
				std::string* error, _GMainContext* context);
			~IceAgent();

			void SetControlling(bool controlling); // before the checks begin
			void Gather();                       // starts gathering; onGatheringDone when done
			// Gathered so far, plus the one-to-one NAT ones; gatheringDone: whether that is all of them.
			std::vector<IceCandidate> LocalCandidates(bool* gatheringDone = nullptr) const;
			std::string LocalUfrag() const { return m_Ufrag; }
			std::string LocalPwd() const { return m_Pwd; }
			// Remote credentials and candidates; non-IP (".local") and non-UDP candidates are skipped.
			Error SetRemote(const std::string& ufrag, const std::string& pwd, const std::vector<IceCandidate>& candidates);
			// Sends one datagram on the selected pair; false when it could not be sent. When the pair's
			// local side is a UDP socket of ours (not a relay), the datagram is queued instead and the
			// queue goes out at Flush (or once ICE_SEND_BATCH are waiting) in one system call, runs of
			// one size as segmented messages (UdpBatch.h). Both only
			// on the thread that dispatches the agent's context (or after it stopped).
			bool Send(const uint8_t* data, size_t len);
			void Flush();
			std::optional<CandidatePair> SelectedPair() const;
			void Close(); // no callbacks after it returns

			struct Bridge; // state of the agent on its context's thread

		private:
			IceAgent() = default;
			std::shared_ptr<Bridge> m_Bridge;
			std::string m_Ufrag, m_Pwd;
			IceAgentSettings m_Settings;
	};

	// The local IP addresses to gather on, read from the system now: only the named interface
	// when one is given, loopback only when asked for, IPv6 link-local never.
	struct LocalInterfaceAddress
	{
		std::string interfaceName;
		std::string address;
		bool loopback = false;
	};
	std::vector<LocalInterfaceAddress> ListLocalAddresses();
	std::vector<std::string> FilterLocalAddresses(const std::vector<LocalInterfaceAddress>& all,
		const std::function<bool(const std::string&)>& interfaceFilter, bool includeLoopback);
}

#endif
