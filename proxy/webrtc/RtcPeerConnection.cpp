/*
 * Turns one offer and answer into a running stack: once both descriptions are set, StartTransports
 * builds DTLS and SCTP over the ICE agent, and datagrams climb from OnDatagram to OnSctpMessage
 * and on to a channel's callbacks. Outgoing messages wait in their channel's queue until Flush
 * hands them to SCTP. PostWork brings work onto the task thread and PostCallback takes user
 * callbacks off it. Close and failures of ICE, DTLS or SCTP all end in Teardown, after which the
 * connection cannot be used again.
 */
#include "RtcPeerConnection.h"

#include "DcepMessage.h"
#include "DtlsTransport.h"
#include "IceAgent.h"
#include "RtcLog.h"
#include "SctpAssociation.h"
#include "TaskThread.h"

#include <openssl/rand.h>

namespace glimmet::webrtc
{
	namespace
	{
		// Our own port, both announced in the SDP and bound by the association, so the two uses
		// must agree. The peer's port comes from its SDP.
		const uint16_t SCTP_PORT = 5000;

		// Translates a channel's limits for SCTP: maxRetransmits 3 gives prPolicy 1 with prValue
		// 3, maxPacketLifeTime 500 gives prPolicy 2 with prValue 500. With neither set, the
		// defaults of SctpSendOptions stay.
		SctpSendOptions OptionsFor(const DataChannelInit& init)
		{
			SctpSendOptions o;
			o.ordered = init.ordered;
			if (init.maxRetransmits)
			{
				o.prPolicy = 1;
				o.prValue = *init.maxRetransmits;
			}
			else if (init.maxPacketLifeTime)
			{
				o.prPolicy = 2;
				o.prValue = *init.maxPacketLifeTime;
			}
			return o;
		}

		// Makes the same choice as OptionsFor, in the form the peer reads. Keep the two in step,
		// or the peer would set up its end with other limits than the ones we send with. The
		// unordered flag is added on top of the type, so it combines with either limit.
		DcepOpen OpenFor(const std::string& label, const DataChannelInit& init)
		{
			DcepOpen o;
			o.label = label;
			o.protocol = init.protocol;
			if (init.maxRetransmits)
			{
				o.channelType = DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT;
				o.reliabilityParameter = *init.maxRetransmits;
			}
			else if (init.maxPacketLifeTime)
			{
				o.channelType = DCEP_CHANNEL_PARTIAL_RELIABLE_TIMED;
				o.reliabilityParameter = *init.maxPacketLifeTime;
			}
			if (!init.ordered) o.channelType |= DCEP_CHANNEL_UNORDERED_FLAG;
			return o;
		}

		// The reverse of OpenFor, for channels the peer opens. The unordered flag is masked off
		// before the switch, so the ordered and unordered forms of a type share one case; other
		// types get no limit.
		DataChannelInit InitFor(const DcepOpen& o)
		{
			DataChannelInit init;
			init.ordered = o.Ordered();
			init.protocol = o.protocol;
			// The DCEP value is wider than our field: 70000 becomes 65535 here, where a bare cast
			// would wrap it to 4464.
			uint16_t param = static_cast<uint16_t>(std::min<uint32_t>(o.reliabilityParameter, 0xFFFF));
			switch (o.channelType & ~DCEP_CHANNEL_UNORDERED_FLAG)
			{
				case DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT: init.maxRetransmits = param; break;
				case DCEP_CHANNEL_PARTIAL_RELIABLE_TIMED: init.maxPacketLifeTime = param; break;
				default: break;
			}
			return init;
		}
	}

	// Has to succeed before the public methods are used, as they rely on m_Worker and m_Ice
	// without testing them. After an error the object can still be destroyed: the destructor tests
	// what may be unset.
	Error RtcPeerConnection::Init(const RtcSettings& settings, const std::vector<LocalInterfaceAddress>& interfaces,
		const RtcConfiguration& config)
	{
		m_DtlsSettings = settings.m_Dtls;
		if (auto e = CheckDtlsSettings(m_DtlsSettings)) return e;
		std::string error;
		m_Cert = DtlsCertificate::Generate(&error);
		if (!m_Cert) return error;
		m_Worker = std::make_shared<TaskThread>("RtcPc", true);
		m_Callbacks = std::make_shared<TaskThread>("RtcCb");
		m_LowEvents = std::make_shared<TaskThread>("RtcCbLow");
		RAND_bytes(reinterpret_cast<unsigned char*>(&m_SessionId), sizeof(m_SessionId));
		// Clears the top two bits, which keeps the id below 2^62, so it also fits a signed 64-bit
		// number.
		m_SessionId &= 0x3FFFFFFFFFFFFFFFull;

		IceAgentSettings ice;
		ice.localAddresses = FilterLocalAddresses(interfaces, settings.m_InterfaceFilter, settings.m_IncludeLoopback);
		ice.minPort = settings.m_MinPort;
		ice.maxPort = settings.m_MaxPort;
		auto stun = PickStunServer(config);
		ice.stunAddress = stun.first;
		ice.stunPort = stun.second;
		ice.nat1To1Addresses = settings.m_Nat1To1;

		// All run on our task thread, which runs the agent: onData goes straight on, the others
		// post, so that they run as tasks of their own and not inside libnice. Tasks on our task
		// thread may use this: the destructor stops that thread before anything else.
		auto worker = m_Worker;
		IceAgentCallbacks cb;
		cb.onData = [this](const uint8_t* data, size_t len) { OnDatagram(data, len); };
		// what DTLS sends while a task or a read of the socket runs goes out in one batch after it
		cb.scheduleFlush = [this, worker] {
			worker->Post([this] {
				if (m_Ice) m_Ice->Flush();
			});
		};
		cb.onGatheringDone = [this, worker] {
			worker->Post([this] {
				{
					// The state changes before the promise fires, so whoever wakes on the promise
					// already reads Complete.
					std::lock_guard<std::mutex> l(m_Mutex);
					m_GatheringState = ICEGatheringState::Complete;
				}
				m_Gathered->Fire();
			});
		};
		cb.onState = [this, worker](IceState s) { worker->Post([this, s] { OnIceState(static_cast<int>(s)); }); };
		m_Ice = IceAgent::Create(ice, std::move(cb), &error, m_Worker->MainContext());
		if (!m_Ice) return error;
		return std::nullopt;
	}

	// Stopping the task thread comes first because its tasks hold a bare this. Only then are the
	// left-over callbacks handed on and the layers closed from the top down: SCTP, DTLS, ICE.
	RtcPeerConnection::~RtcPeerConnection()
	{
		// no task of ours may run beside the rest of the destructor
		if (m_Worker && !m_Worker->IsCurrent()) m_Worker->Stop();
		HandCallbacksOver(); // what the last tasks left for the callback thread
		if (m_Sctp) m_Sctp->Close();
		if (m_Dtls) m_Dtls->Close();
		if (m_Ice) m_Ice->Close();
		for (auto& [id, ch]: m_Channels)
		{
			// The program may hold channels longer than the connection; they are left Closed with
			// nothing queued.
			std::lock_guard<std::mutex> l(ch->m_Mutex);
			ch->m_State = DataChannelState::Closed;
			ch->m_Queue.clear();
		}
	}

	// Called with m_Mutex held. The text is built anew at each call, so a later call also carries
	// the candidates gathered in between.
	std::string RtcPeerConnection::BuildLocalSdp() const
	{
		LocalMediaParams p;
		p.sessionId = m_SessionId;
		p.mid = m_Mid;
		p.iceUfrag = m_Ice->LocalUfrag();
		p.icePwd = m_Ice->LocalPwd();
		p.fingerprint = m_Cert->Fingerprint("sha-256");
		p.setup = m_LocalSetup;
		p.sctpPort = SCTP_PORT;
		p.maxMessageSize = static_cast<uint32_t>(SCTP_MAX_MESSAGE_SIZE);
		p.legacySctpmap = m_LegacySctpmap;
		p.bundle = m_Bundle;
		if (m_HaveLocal)
		{
			p.candidates = m_Ice->LocalCandidates(&p.endOfCandidates);
		}
		// An answer needs one media section for each section of the offer, in the same order. If
		// the data section is the third of three, sections 0 and 1 go to rejected and dataIndex is
		// 2.
		if (!m_Offerer && m_RemoteSdp && m_Remote)
		{
			for (size_t i = 0; i < m_RemoteSdp->media.size(); i++)
				if (i != m_Remote->mediaIndex) p.rejected.push_back(m_RemoteSdp->media[i]);
			p.dataIndex = m_Remote->mediaIndex;
		}
		return BuildDataSdp(p);
	}

	std::pair<SessionDescription, Error> RtcPeerConnection::CreateOffer()
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		if (m_Closed) return {{}, std::string("peer connection closed")};
		if (m_RemoteDesc && !m_LocalDesc) return {{}, std::string("CreateOffer: a remote offer is set")};
		m_Offerer = true;
		// Leaves the DTLS role to the answerer; m_DtlsClient is settled when the answer arrives in
		// SetRemoteDescription.
		m_LocalSetup = "actpass";
		return {{SdpType::Offer, BuildLocalSdp()}, std::nullopt};
	}

	std::pair<SessionDescription, Error> RtcPeerConnection::CreateAnswer()
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		if (m_Closed) return {{}, std::string("peer connection closed")};
		if (!m_Remote || m_Offerer) return {{}, std::string("CreateAnswer: no remote offer")};
		// An offer of "actpass" or "passive" makes us active, and so the DTLS client; only
		// "active" makes us passive.
		m_LocalSetup = m_Remote->setup == "active" ? "passive" : "active";
		return {{SdpType::Answer, BuildLocalSdp()}, std::nullopt};
	}

	// Accepts one description per connection. Everything is checked and recorded under m_Mutex
	// first, and the ICE agent is called after the lock is released, for the reason given in
	// ApplyRemoteIce.
	Error RtcPeerConnection::SetLocalDescription(const SessionDescription& desc)
	{
		bool applyRemote = false;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			if (m_Closed) return std::string("peer connection closed");
			if (m_HaveLocal) return std::string("SetLocalDescription: already set (renegotiation is not supported)");
			if (desc.type == SdpType::Offer)
			{
				if (m_RemoteDesc) return std::string("SetLocalDescription: offer after a remote offer");
				m_Offerer = true;
				if (m_LocalSetup.empty()) m_LocalSetup = "actpass";
			}
			else if (desc.type == SdpType::Answer || desc.type == SdpType::PrAnswer)
			{
				if (!m_Remote || m_Offerer) return std::string("SetLocalDescription: answer without a remote offer");
				if (m_LocalSetup.empty()) m_LocalSetup = m_Remote->setup == "active" ? "passive" : "active";
				m_DtlsClient = m_LocalSetup == "active";
			}
			else
				return std::string("SetLocalDescription: rollback is not supported");
			m_HaveLocal = true;
			// LocalDescription takes only the type from this and rebuilds the text, so edits made
			// to the SDP by the caller do not show there.
			m_LocalDesc = desc;
			m_GatheringState = ICEGatheringState::Gathering;
			// True if the remote side came first. SetRemoteDescription makes the mirror test under
			// the same lock, so whichever call comes second applies the remote ICE data and starts
			// the transports.
			applyRemote = m_Remote.has_value();
		}
		m_Ice->SetControlling(desc.type == SdpType::Offer);
		m_Ice->Gather();
		if (applyRemote)
			if (auto e = ApplyRemoteIce()) return e;
		PostWork([](RtcPeerConnection& pc) { pc.StartTransports(); });
		return std::nullopt;
	}

	// Parsing and the fingerprint test come before the lock and before any member changes, so a
	// description refused there leaves the connection as it was and another can be tried.
	Error RtcPeerConnection::SetRemoteDescription(const SessionDescription& desc)
	{
		std::string error;
		auto sdp = Sdp::Parse(desc.sdp, &error);
		if (!sdp) return error;
		auto info = ReadDataMedia(*sdp, &error);
		if (!info) return error;
		if (info->fingerprintAlgorithm.empty() || info->fingerprint.empty())
			return std::string("sdp: missing fingerprint");
		bool applyRemote = false;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			if (m_Closed) return std::string("peer connection closed");
			if (m_RemoteDesc) return std::string("SetRemoteDescription: already set (renegotiation is not supported)");
			if (desc.type == SdpType::Offer)
			{
				if (m_HaveLocal) return std::string("SetRemoteDescription: offer after a local offer");
				m_Offerer = false;
				// The answer has to match the offer in these three points: the mid, the older
				// sctpmap form and the bundle group. BuildLocalSdp reads them back.
				m_Mid = info->mid.empty() ? "0" : info->mid;
				m_LegacySctpmap = info->legacySctpmap;
				m_Bundle = sdp->SessionAttribute("group").has_value();
			}
			else if (desc.type == SdpType::Answer || desc.type == SdpType::PrAnswer)
			{
				if (!m_HaveLocal || !m_Offerer) return std::string("SetRemoteDescription: answer without a local offer");
				// the answerer picks: active makes it the DTLS client
				m_DtlsClient = info->setup == "passive";
			}
			else
				return std::string("SetRemoteDescription: rollback is not supported");
			m_RemoteMaxMessage = info->maxMessageSize;
			m_RemoteDesc = desc;
			m_RemoteSdp = std::move(*sdp);
			m_Remote = std::move(*info);
			applyRemote = m_HaveLocal;
		}
		// An answer leaves the role alone, since SetLocalDescription already made us controlling
		// when our offer was set.
		if (desc.type == SdpType::Offer) m_Ice->SetControlling(false);
		SetState(PeerConnectionState::Connecting);
		if (applyRemote)
		{
			if (auto e = ApplyRemoteIce()) return e;
			PostWork([](RtcPeerConnection& pc) { pc.StartTransports(); });
		}
		return std::nullopt;
	}

	Error RtcPeerConnection::ApplyRemoteIce()
	{
		// the ICE calls wait for the task thread, whose tasks take m_Mutex: never under it
		std::string ufrag, pwd;
		std::vector<IceCandidate> candidates;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			ufrag = m_Remote->iceUfrag;
			pwd = m_Remote->icePwd;
			candidates = m_Remote->candidates;
		}
		return m_Ice->SetRemote(ufrag, pwd, candidates);
	}

	std::optional<SessionDescription> RtcPeerConnection::LocalDescription() const
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		if (!m_LocalDesc) return std::nullopt;
		return SessionDescription{m_LocalDesc->type, BuildLocalSdp()};
	}

	std::optional<SessionDescription> RtcPeerConnection::RemoteDescription() const
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		return m_RemoteDesc;
	}

	std::shared_ptr<OneShot> RtcPeerConnection::GatheringCompletePromise() { return m_Gathered; }

	ICEGatheringState RtcPeerConnection::GatheringState() const
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		return m_GatheringState;
	}

	PeerConnectionState RtcPeerConnection::ConnectionState() const
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		return m_State;
	}

	void RtcPeerConnection::OnDataChannel(std::function<void(std::shared_ptr<RtcDataChannel>)> f)
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		m_OnDataChannel = std::move(f);
	}

	// The handler is copied at the moment the state changes. One set later misses earlier changes,
	// and replacing it does not affect reports already queued.
	void RtcPeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> f)
	{
		std::lock_guard<std::mutex> l(m_Mutex);
		m_OnStateChange = std::move(f);
	}

	std::optional<CandidatePair> RtcPeerConnection::SelectedCandidatePair() const { return m_Ice->SelectedPair(); }

	std::pair<std::shared_ptr<RtcDataChannel>, Error> RtcPeerConnection::CreateDataChannel(const std::string& label,
		const DataChannelInit& init)
	{
		// DCEP carries both lengths in 16-bit fields, so 65535 bytes is the most either can have.
		if (label.size() > 0xFFFF || init.protocol.size() > 0xFFFF) return {nullptr, std::string("label or protocol too long")};
		if (init.maxRetransmits && init.maxPacketLifeTime)
			return {nullptr, std::string("maxRetransmits and maxPacketLifeTime cannot both be set")};
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			if (m_Closed) return {nullptr, std::string("peer connection closed")};
		}
		// The channel gets only a weak reference: m_Channels owns channels, and a strong one back
		// would keep both alive for ever.
		std::shared_ptr<RtcDataChannel> ch(new RtcDataChannel(weak_from_this(), label, init));
		PostWork([ch](RtcPeerConnection& pc) {
			// Decided on the task thread, where OnSctpConnected runs too. SCTP therefore cannot
			// come up between the test and the push, which would leave the channel in m_Pending
			// with nobody to open it.
			if (pc.m_Sctp && pc.m_Sctp->Connected())
				pc.OpenLocalChannel(ch);
			else
			{
				std::lock_guard<std::mutex> l(pc.m_Mutex);
				pc.m_Pending.push_back(ch);
			}
		});
		return {ch, std::nullopt};
	}

	// Only the first call does the work. A repeated call returns success at once, even if the
	// first is still waiting for the teardown.
	Error RtcPeerConnection::Close()
	{
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			if (m_UserClosed) return std::nullopt;
			m_UserClosed = true;
		}
		// Waiting here for a task of this same thread could only time out, so the teardown runs
		// directly.
		if (m_Worker->IsCurrent())
		{
			Teardown(PeerConnectionState::Closed);
			return std::nullopt;
		}
		// Shared with the task, which may still fire it after the wait has given up.
		auto done = std::make_shared<OneShot>();
		PostWork([done](RtcPeerConnection& pc) {
			pc.Teardown(PeerConnectionState::Closed);
			done->Fire();
		});
		if (!done->WaitFor(RTC_CLOSE_WAIT)) return std::string("close timed out");
		return std::nullopt;
	}

	// --- task thread ---

	void RtcPeerConnection::SetState(PeerConnectionState s)
	{
		std::function<void(PeerConnectionState)> f;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			// Closed is final and a repeated state is not reported: ICE going from Checking to
			// Connected asks for Connecting twice, but the handler hears of it once at most.
			if (m_State == s || m_State == PeerConnectionState::Closed) return;
			m_State = s;
			f = m_OnStateChange;
		}
		RtcLog(RtcLogLevel::Debug, "WebRTC: peer connection ", PeerConnectionStateName(s));
		if (f) PostCallback([f, s] { f(s); });
	}

	void RtcPeerConnection::StartTransports()
	{
		bool client;
		std::string alg;
		std::vector<uint8_t> fp;
		uint16_t remotePort;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			// Goes on only when both descriptions are known, and only once. The members needed
			// below are copied under the lock, so the transports are created without holding it.
			if (m_Closed || m_TransportsStarted || !m_HaveLocal || !m_Remote) return;
			m_TransportsStarted = true;
			client = m_DtlsClient;
			alg = m_Remote->fingerprintAlgorithm;
			fp = m_Remote->fingerprint;
			remotePort = m_Remote->sctpPort;
			m_NextStream = client ? 0 : 1; // RFC 8832 section 6: the DTLS client takes even streams
		}
		DtlsCallbacks dc;
		auto ice = m_Ice;
		dc.sendDatagram = [ice](const uint8_t* data, size_t len) { ice->Send(data, len); };
		dc.onConnected = [this] { OnDtlsConnected(); };
		dc.onData = [this](const uint8_t* data, size_t len) {
			if (m_Sctp) m_Sctp->ReceivePacket(data, len);
		};
		dc.onFailed = [this](const std::string& reason) {
			RtcLog(RtcLogLevel::Warning, "WebRTC: DTLS failed: ", reason);
			Teardown(PeerConnectionState::Failed);
		};
		dc.onClosed = [this] { Teardown(PeerConnectionState::Disconnected); };
		std::string error;
		m_Dtls = DtlsTransport::Create(*m_Worker, client, m_DtlsSettings, m_Cert, alg, fp, std::move(dc), &error);
		if (!m_Dtls)
		{
			RtcLog(RtcLogLevel::Warning, "WebRTC: ", error);
			Teardown(PeerConnectionState::Failed);
			return;
		}
		SctpCallbacks sc;
		sc.sendPacket = [this](const uint8_t* data, size_t len) {
			if (m_Dtls) m_Dtls->Send(data, len);
		};
		sc.onConnected = [this] { OnSctpConnected(); };
		sc.onMessage = [this](uint16_t stream, uint32_t ppid, std::vector<uint8_t>&& m) { OnSctpMessage(stream, ppid, std::move(m)); };
		sc.onIncomingReset = [this](uint16_t stream) { OnIncomingReset(stream); };
		sc.onOutgoingResetDone = [this](uint16_t stream) { OnOutgoingResetDone(stream); };
		sc.onOutgoingResetFailed = [this](uint16_t stream) {
			std::shared_ptr<RtcDataChannel> ch;
			{
				std::lock_guard<std::mutex> l(m_Mutex);
				auto it = m_Channels.find(stream);
				if (it != m_Channels.end()) ch = it->second;
			}
			if (ch) ChannelClosed(ch); // as when the reset could not be asked at all
		};
		sc.onWritable = [this] { Flush(); };
		sc.onClosed = [this](const std::string& reason) {
			RtcLog(RtcLogLevel::Debug, "WebRTC: SCTP ended: ", reason);
			Teardown(PeerConnectionState::Disconnected);
		};
		m_Sctp = SctpAssociation::Create(m_Worker, SCTP_PORT, remotePort, std::move(sc), &error);
		if (!m_Sctp)
		{
			RtcLog(RtcLogLevel::Warning, "WebRTC: ", error);
			Teardown(PeerConnectionState::Failed);
			return;
		}
		// Datagrams that came before DTLS existed are replayed only now, with SCTP in place too,
		// because data decrypted without m_Sctp would be dropped. m_Dtls is tested on each round,
		// as Receive can run callbacks that tear down.
		auto early = std::move(m_Early);
		m_Early.clear();
		for (auto& d: early)
			if (m_Dtls) m_Dtls->Receive(d.data(), d.size());
		// ICE and the descriptions can be ready in either order. If ICE connected first,
		// OnIceState found no m_Dtls to start, so the client starts here; a server waits for the
		// client's first message.
		if (m_IceConnected && client && m_Dtls) m_Dtls->Start();
	}

	void RtcPeerConnection::OnIceState(int state)
	{
		switch (static_cast<IceState>(state))
		{
			case IceState::Checking:
				SetState(PeerConnectionState::Connecting);
				break;
			case IceState::Connected:
				// A repeated Connected report must not start the handshake again.
				if (m_IceConnected) break;
				m_IceConnected = true;
				SetState(PeerConnectionState::Connecting);
				if (m_Dtls && m_Dtls->IsClient()) m_Dtls->Start();
				break;
			case IceState::Failed:
				RtcLog(RtcLogLevel::Info, "WebRTC: ICE failed");
				Teardown(PeerConnectionState::Failed);
				break;
			default:
				break;
		}
	}

	void RtcPeerConnection::OnDatagram(const uint8_t* data, size_t len)
	{
		if (m_Dtls)
		{
			m_Dtls->Receive(data, len);
			return;
		}
		// Datagrams beyond the limit are dropped, which bounds the memory; DTLS sends lost
		// handshake messages again.
		if (m_Early.size() < RTC_EARLY_DATAGRAMS) m_Early.emplace_back(data, data + len);
	}

	// Connected is reported once DTLS is up, before SCTP is. Channels created in between stay in
	// m_Pending until OnSctpConnected.
	void RtcPeerConnection::OnDtlsConnected()
	{
		SetState(PeerConnectionState::Connected);
		if (m_Sctp) m_Sctp->Connect();
	}

	void RtcPeerConnection::OnSctpConnected()
	{
		std::vector<std::shared_ptr<RtcDataChannel>> pending;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			// Taken out under the lock and opened after it, because OpenLocalChannel locks m_Mutex
			// itself.
			pending.swap(m_Pending);
		}
		for (auto& ch: pending) OpenLocalChannel(ch);
		Flush();
	}

	// Gives the channel a stream of our parity: the DTLS client uses 0, 2, 4 and so on, the server
	// 1, 3, 5. Numbers found in m_Channels are skipped, and the bound in the loop keeps the 16-bit
	// counter from wrapping to 0. A number is not handed out again after its channel closes.
	void RtcPeerConnection::OpenLocalChannel(const std::shared_ptr<RtcDataChannel>& ch)
	{
		uint16_t stream;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			while (m_Channels.count(m_NextStream) && m_NextStream < 65534) m_NextStream += 2;
			if (m_NextStream >= SCTP_STREAMS)
			{
				RtcLog(RtcLogLevel::Warning, "WebRTC: no free stream for data channel ", ch->Label());
				PostCallback([ch] { ch->FireClose(); });
				return;
			}
			stream = m_NextStream;
			m_NextStream += 2;
			m_Channels[stream] = ch;
		}
		{
			// a channel closed before it had a stream still opens first; Flush then resets it
			std::lock_guard<std::mutex> l(ch->m_Mutex);
			ch->m_Stream = stream;
			RtcDataChannel::Outgoing o;
			o.ppid = PPID_DCEP;
			o.data = OpenFor(ch->m_Label, ch->m_Init).Encode();
			o.size = 0;
			// Goes to the front, ahead of messages queued while the channel had no stream, so the
			// peer learns of the channel before its data. Size 0 keeps it out of the buffered
			// amount.
			ch->m_Queue.push_front(std::move(o));
		}
		Flush();
	}

	void RtcPeerConnection::PostWork(std::function<void(RtcPeerConnection&)> f)
	{
		// no reference is taken: a task never becomes the last owner, and the destructor stops
		// the task thread (running what is queued) before it takes anything apart
		m_Worker->Post([this, f = std::move(f)] { f(*this); });
	}

	// On the task thread, only the first callback of a batch posts the hand-over. If one task
	// yields five messages, the first posts HandCallbacksOver and the other four just join the
	// batch.
	void RtcPeerConnection::PostCallback(std::function<void()> f)
	{
		if (!m_Worker->IsCurrent())
		{
			m_Callbacks->Post(std::move(f));
			return;
		}
		bool first = m_CallbackBatch.empty();
		m_CallbackBatch.push_back(std::move(f));
		if (first) PostWork([](RtcPeerConnection& pc) { pc.HandCallbacksOver(); });
	}

	void RtcPeerConnection::HandCallbacksOver()
	{
		if (m_CallbackBatch.empty()) return;
		auto batch = std::make_shared<std::vector<std::function<void()>>>(std::move(m_CallbackBatch));
		// A moved-from vector need not be empty, and PostCallback relies on an empty one to know
		// that it must post the next hand-over.
		m_CallbackBatch.clear();
		m_Callbacks->Post([batch] {
			for (auto& f: *batch)
			{
				f();
				f = nullptr; // release what it holds before the next one runs
			}
		});
	}

	// Merges requests: ten calls before the task runs lead to one Flush. The flag is cleared
	// before Flush starts, so a message queued while it runs posts another and is not left behind.
	void RtcPeerConnection::PostFlush()
	{
		if (m_FlushPosted.exchange(true)) return;
		PostWork([](RtcPeerConnection& pc) {
			pc.m_FlushPosted = false;
			pc.Flush();
		});
	}

	// Sends each channel's queue in stream order until SCTP has no more room. It does nothing
	// before SCTP is connected; OnSctpConnected calls it again then.
	void RtcPeerConnection::Flush()
	{
		if (!m_Sctp || !m_Sctp->Connected()) return;
		// The list's buffer is kept from one call to the next (this runs at every SACK that frees
		// room). A Flush inside this one (a send that reports room again) finds none and makes its own.
		std::vector<std::shared_ptr<RtcDataChannel>> channels = std::move(m_FlushList);
		channels.clear();
		struct GiveBack
		{
			std::vector<std::shared_ptr<RtcDataChannel>>& list;
			std::vector<std::shared_ptr<RtcDataChannel>>& kept;
			~GiveBack()
			{
				list.clear(); // no channel is held beyond the call
				// Keeps the larger of the two buffers, so an inner call with a small list does not
				// replace a bigger one.
				if (kept.capacity() < list.capacity()) kept = std::move(list);
			}
		} giveBack{channels, m_FlushList};
		{
			// Works on a copy, since ChannelClosed takes entries out of m_Channels during the loop
			// and locks m_Mutex itself.
			std::lock_guard<std::mutex> l(m_Mutex);
			for (auto& [id, ch]: m_Channels) channels.push_back(ch);
		}
		for (auto& ch: channels)
		{
			bool lowCrossed = false, reset = false;
			uint16_t stream = 0;
			{
				std::lock_guard<std::mutex> l(ch->m_Mutex);
				if (!ch->m_Stream) continue;
				stream = *ch->m_Stream;
				auto options = OptionsFor(ch->m_Init);
				uint64_t threshold = ch->m_LowThreshold.load();
				while (!ch->m_Queue.empty())
				{
					auto& o = ch->m_Queue.front();
					// DCEP messages go out with default options, so the channel's limits on
					// retransmits or lifetime do not apply to the open and its ACK.
					auto r = m_Sctp->Send(stream, o.ppid, o.data.data(), o.data.size(), o.ppid == PPID_DCEP ? SctpSendOptions{} : options);
					// A message without room stays at the front for the next Flush. A failed one
					// is logged, then removed and counted off like a sent one, so it cannot block
					// those behind it.
					if (r == SctpSendResult::WouldBlock) break;
					if (r == SctpSendResult::Failed) RtcLog(RtcLogLevel::Debug, "WebRTC: message dropped on stream ", stream);
					uint64_t before = ch->m_Buffered.load();
					uint64_t after = before >= o.size ? before - o.size : 0;
					ch->m_Buffered = after;
					// Fires on the crossing only. With a threshold of 1000 and 1500 buffered,
					// sending 600 leaves 900 and sets the flag; sending 400 more leaves 500 and
					// does not, as 900 was already below.
					if (o.size && before > threshold && after <= threshold) lowCrossed = true;
					ch->m_Queue.pop_front();
				}
				// The reset waits for an empty queue, so messages sent before the close still go
				// out. m_ResetSent keeps a later Flush from asking again.
				if (ch->m_Queue.empty() && ch->m_State == DataChannelState::Closing && !ch->m_ResetSent)
				{
					ch->m_ResetSent = true;
					reset = true;
				}
			}
			// Done after the channel's lock is released, because ChannelClosed takes it again.
			if (lowCrossed) m_LowEvents->Post([ch] { ch->FireBufferedLow(); });
			if (reset && !m_Sctp->ResetStream(stream)) ChannelClosed(ch);
			if (!m_Sctp) return; // torn down meanwhile
			std::lock_guard<std::mutex> l(ch->m_Mutex);
			if (!ch->m_Queue.empty()) return; // no send space: wait for the writable upcall
		}
	}

	// Without a stream or a connected association there is nothing to reset, so the channel ends
	// at once. It also leaves m_Pending, or OnSctpConnected would open it later. Otherwise Flush
	// resets the stream, provided the state is Closing.
	void RtcPeerConnection::CloseChannel(const std::shared_ptr<RtcDataChannel>& ch)
	{
		bool hasStream;
		{
			std::lock_guard<std::mutex> l(ch->m_Mutex);
			hasStream = ch->m_Stream.has_value();
		}
		if (!hasStream || !m_Sctp || !m_Sctp->Connected())
		{
			{
				std::lock_guard<std::mutex> l(m_Mutex);
				m_Pending.erase(std::remove(m_Pending.begin(), m_Pending.end(), ch), m_Pending.end());
			}
			ChannelClosed(ch);
			return;
		}
		Flush(); // sends what is queued, then resets the stream
	}

	// Final step of a single channel's close. Locks the channel first and m_Mutex inside it; code
	// that holds m_Mutex must not lock a channel, or the two orders could deadlock.
	void RtcPeerConnection::ChannelClosed(const std::shared_ptr<RtcDataChannel>& ch)
	{
		{
			std::lock_guard<std::mutex> l(ch->m_Mutex);
			ch->m_State = DataChannelState::Closed;
			ch->m_Queue.clear();
			ch->m_Buffered = 0;
			if (ch->m_Stream)
			{
				std::lock_guard<std::mutex> l2(m_Mutex);
				auto it = m_Channels.find(*ch->m_Stream);
				// The stream may belong to a newer channel by now, so the entry goes only if it is
				// still this one.
				if (it != m_Channels.end() && it->second == ch) m_Channels.erase(it);
			}
		}
		PostCallback([ch] { ch->FireClose(); });
	}

	// The peer closed the channel or answered our reset. If we had not reset our direction yet,
	// that is done now, so both directions end; m_ResetSent tells the two cases apart.
	void RtcPeerConnection::OnIncomingReset(uint16_t stream)
	{
		std::shared_ptr<RtcDataChannel> ch;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			auto it = m_Channels.find(stream);
			if (it == m_Channels.end()) return;
			ch = it->second;
		}
		bool resetOurs;
		{
			std::lock_guard<std::mutex> l(ch->m_Mutex);
			ch->m_ResetReceived = true;
			resetOurs = !ch->m_ResetSent;
			ch->m_ResetSent = true;
			ch->m_Queue.clear(); // the peer closed: what is still queued cannot be delivered
			ch->m_Buffered = 0;
		}
		if (resetOurs && m_Sctp) m_Sctp->ResetStream(stream);
		ChannelClosed(ch);
	}

	void RtcPeerConnection::OnOutgoingResetDone(uint16_t stream)
	{
		std::shared_ptr<RtcDataChannel> ch;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			auto it = m_Channels.find(stream);
			// Usual when the peer's reset came first: OnIncomingReset has already closed the
			// channel and removed it.
			if (it == m_Channels.end()) return;
			ch = it->second;
		}
		bool both;
		{
			std::lock_guard<std::mutex> l(ch->m_Mutex);
			both = ch->m_ResetReceived;
		}
		// the peer answers our reset with its own; the channel is closed when that comes
		if (both) ChannelClosed(ch);
	}

	// Splits DCEP control messages from user data. An open creates a channel and queues the ACK,
	// an ACK opens a channel of ours, and data is counted before it goes to the callback thread.
	// Data for a stream without a channel is dropped.
	void RtcPeerConnection::OnSctpMessage(uint16_t stream, uint32_t ppid, std::vector<uint8_t>&& message)
	{
		std::shared_ptr<RtcDataChannel> ch;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			auto it = m_Channels.find(stream);
			if (it != m_Channels.end()) ch = it->second;
		}
		if (ppid == PPID_DCEP)
		{
			if (message.empty()) return;
			if (message[0] == DCEP_OPEN)
			{
				std::string error;
				auto open = DcepOpen::Decode(message.data(), message.size(), &error);
				if (!open)
				{
					RtcLog(RtcLogLevel::Warning, "WebRTC: ", error);
					return;
				}
				if (ch)
				{
					RtcLog(RtcLogLevel::Warning, "WebRTC: DCEP open on stream ", stream, " already in use, ignored");
					return;
				}
				ch.reset(new RtcDataChannel(weak_from_this(), open->label, InitFor(*open)));
				{
					std::lock_guard<std::mutex> l(ch->m_Mutex);
					ch->m_Stream = stream;
					ch->m_State = DataChannelState::Open;
					ch->m_Negotiated = true;
					RtcDataChannel::Outgoing ack;
					ack.ppid = PPID_DCEP;
					ack.data = EncodeDcepAck();
					ack.size = 0;
					ch->m_Queue.push_back(std::move(ack));
				}
				std::function<void(std::shared_ptr<RtcDataChannel>)> f;
				{
					std::lock_guard<std::mutex> l(m_Mutex);
					// Must be in the map before the Flush below, which finds the ACK through it.
					m_Channels[stream] = ch;
					f = m_OnDataChannel;
				}
				// One callback for both steps: the program sees the channel first and can set its
				// handlers there before FireOpen runs.
				PostCallback([f, ch] {
					if (f) f(ch);
					ch->FireOpen();
				});
				Flush();
			}
			else if (message[0] == DCEP_ACK)
			{
				if (!ch) return;
				bool open = false;
				{
					std::lock_guard<std::mutex> l(ch->m_Mutex);
					// Only Connecting moves on, so an ACK neither reopens a channel being closed
					// nor reports a second open after data has already opened it.
					if (ch->m_State == DataChannelState::Connecting)
					{
						ch->m_State = DataChannelState::Open;
						ch->m_Negotiated = true;
						open = true;
					}
				}
				if (open) PostCallback([ch] { ch->FireOpen(); });
			}
			return;
		}
		if (!ch) return;
		DataChannelMessage m;
		switch (ppid)
		{
			case PPID_STRING:
			case PPID_STRING_PARTIAL: m.isString = true; m.data = std::move(message); break;
			// SCTP cannot carry an empty message, so the peer sends a filler byte under this id;
			// it is left out and the data stays empty.
			case PPID_STRING_EMPTY: m.isString = true; break;
			case PPID_BINARY:
			case PPID_BINARY_PARTIAL: m.data = std::move(message); break;
			case PPID_BINARY_EMPTY: break;
			default: return; // unknown payload: dropped
		}
		bool open = false;
		{
			std::lock_guard<std::mutex> l(ch->m_Mutex);
			// A channel in Closing still delivers what arrives; only a Closed one drops it.
			if (ch->m_State == DataChannelState::Closed) return;
			if (ch->m_State == DataChannelState::Connecting)
			{
				// data can overtake the ACK on an unordered channel: the peer has our open
				ch->m_State = DataChannelState::Open;
				open = true;
			}
		}
		if (open) PostCallback([ch] { ch->FireOpen(); });
		// Taken before the message is moved away. MessageDelivered must subtract exactly this
		// number, or m_Received would drift.
		size_t bytes = m.data.size();
		bool pause = false;
		{
			std::lock_guard<std::mutex> l(m_ReceivedMutex);
			m_Received += bytes;
			// Sixteen waiting messages of 64 KiB make exactly 1 MiB and do not pause yet; the
			// seventeenth does. Reading resumes when four are left, at 256 KiB. The gap avoids
			// switching at every message.
			if (m_Received > RTC_RECEIVE_QUEUE_HIGH && !m_ReadPaused) pause = m_ReadPaused = true;
		}
		if (pause && m_Sctp) m_Sctp->SetReadPaused(true);
		// Weak, so that queued messages do not keep a connection alive that the program has let
		// go.
		std::weak_ptr<RtcPeerConnection> weak = weak_from_this();
		auto msg = std::make_shared<DataChannelMessage>(std::move(m));
		PostCallback([ch, msg, weak, bytes] {
			ch->FireMessage(std::move(*msg));
			if (auto self = weak.lock()) self->MessageDelivered(bytes);
		});
	}

	// Runs on the callback thread after the user's handler returns, so a slow handler holds back
	// the peer. SCTP belongs to the task thread, hence the resume is posted.
	void RtcPeerConnection::MessageDelivered(size_t bytes)
	{
		bool resume = false;
		{
			std::lock_guard<std::mutex> l(m_ReceivedMutex);
			m_Received -= bytes;
			if (m_Received <= RTC_RECEIVE_QUEUE_LOW && m_ReadPaused)
			{
				m_ReadPaused = false;
				resume = true;
			}
		}
		if (resume)
			PostWork([](RtcPeerConnection& pc) {
				bool paused;
				{
					std::lock_guard<std::mutex> l(pc.m_ReceivedMutex);
					// Read again because a new message may have paused reading after the resume
					// was posted; resuming then would undo that pause.
					paused = pc.m_ReadPaused;
				}
				if (pc.m_Sctp && !paused) pc.m_Sctp->SetReadPaused(false);
			});
	}

	// May run more than once, for example on a lost connection and then on Close. Channels and
	// transports are taken down the first time only; a later call can still move the state on to
	// Closed and report it.
	void RtcPeerConnection::Teardown(PeerConnectionState finalState)
	{
		std::vector<std::shared_ptr<RtcDataChannel>> channels;
		bool first;
		std::function<void(PeerConnectionState)> report;
		{
			std::lock_guard<std::mutex> l(m_Mutex);
			first = !m_Closed;
			m_Closed = true;
			if (first)
			{
				// The lists are emptied under m_Mutex, and the channels are locked one by one
				// after it, which keeps to the lock order of ChannelClosed.
				for (auto& [id, ch]: m_Channels) channels.push_back(ch);
				for (auto& ch: m_Pending) channels.push_back(ch);
				m_Channels.clear();
				m_Pending.clear();
			}
			if (m_State != finalState && m_State != PeerConnectionState::Closed)
			{
				m_State = finalState;
				report = m_OnStateChange;
			}
		}
		if (first)
		{
			for (auto& ch: channels)
			{
				{
					std::lock_guard<std::mutex> l(ch->m_Mutex);
					ch->m_State = DataChannelState::Closed;
					ch->m_Queue.clear();
					ch->m_Buffered = 0;
				}
				PostCallback([ch] { ch->FireClose(); });
			}
			if (m_Sctp) m_Sctp->Close(); // its ABORT is posted to this thread and goes out before the step below
			PostWork([](RtcPeerConnection& pc) {
				if (pc.m_Dtls) pc.m_Dtls->Close();
				pc.m_Ice->Close();
			});
		}
		if (report) PostCallback([report, finalState] { report(finalState); });
		if (finalState == PeerConnectionState::Closed)
		{
			// nothing is reported after a local close: drop what the callbacks hold
			std::weak_ptr<RtcPeerConnection> weak = weak_from_this();
			// Queued behind the final reports, so the handlers are released only after those have
			// run.
			PostCallback([weak] {
				// Declared outside the inner block so that the handlers are destroyed after the
				// lock is released: what they hold may call back into this connection as it goes.
				std::function<void(std::shared_ptr<RtcDataChannel>)> a;
				std::function<void(PeerConnectionState)> b;
				{
					auto self = weak.lock();
					if (!self) return;
					std::lock_guard<std::mutex> l(self->m_Mutex);
					a.swap(self->m_OnDataChannel);
					b.swap(self->m_OnStateChange);
				}
			});
		}
	}
}
