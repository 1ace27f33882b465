/*
 * Runs one SCTP association on a usrsctp socket whose network is a pair of functions:
 * ReceivePacket feeds packets in, Output hands packets out. Create registers and binds the socket,
 * Connect starts the handshake, and notifications read by ReadAll report how it went. usrsctp
 * knows an association by a number instead of a pointer, and the registry maps that number to what
 * callbacks from other threads may use. The thread-local driving mark tells Output and Upcall
 * whether they run inside this association's own call or must post to the task thread. Ended and
 * Close finish it, and m_Closed keeps later calls from touching the socket.
 */
#include "SctpAssociation.h"

#include "Crc32c.h"
#include "RtcLog.h"
#include "TaskThread.h"

#include <usrsctp.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace glimmet::webrtc
{
	namespace
	{
		// What usrsctp's callbacks may reach, by the address id registered with usrsctp.
		// Packets made by usrsctp wait here for the task thread, which sends them all in one task.
		struct Outbox
		{
			// Guards the three fields below. Output takes it while holding the registry mutex, so
			// code holding this one must not take the registry mutex.
			std::mutex mutex;
			std::vector<std::vector<uint8_t>> packets, spare; // spare: buffers for reuse
			// True while a send task is queued and has not yet taken the packets.
			bool posted = false;
		};
		const size_t OUTBOX_SPARE = 256;

		struct Entry
		{
			std::shared_ptr<TaskThread> thread;
			std::function<void(const uint8_t*, size_t)> send; // run on the thread
			std::shared_ptr<Outbox> outbox;
			std::weak_ptr<SctpAssociation> assoc;
			// Shared with processEvents, which may run after this entry has been erased.
			std::shared_ptr<std::atomic<bool>> eventsPosted;
			std::function<void()> processEvents;            // run on the thread
		};

		std::mutex g_RegistryMutex;
		std::unordered_map<uintptr_t, Entry>& Registry()
		{
			// Never freed, so a usrsctp thread still running at process exit finds a live map.
			static auto* r = new std::unordered_map<uintptr_t, Entry>();
			return *r;
		}
		// Ids start at 1, which leaves 0 for "not registered", as Close tests. They are passed to
		// usrsctp as addresses but never dereferenced: a late callback with an old id finds no
		// entry instead of a dead object.
		uintptr_t g_NextId = 1;

		// usrsctp's state is global to the process, so the first Create sets it up for all
		// associations. Output is a private member and therefore comes in as an argument from
		// Create, which has access to it.
		void InitOnce(int (*output)(void*, void*, size_t, uint8_t, uint8_t))
		{
			static std::once_flag once;
			std::call_once(once, [output] {
				// Port 0 means no UDP encapsulation by usrsctp; packets leave through the output
				// function. The defaults below have to be set before the first socket is made,
				// since sockets take them over at creation.
				usrsctp_init(0, output, nullptr);
				// the checksum is ours: Output seals every packet, ReceivePacket checks it
				usrsctp_enable_crc32c_offload();
				usrsctp_sysctl_set_sctp_ecn_enable(0);
				usrsctp_sysctl_set_sctp_sendspace(SCTP_SOCKET_BUFFER);
				usrsctp_sysctl_set_sctp_recvspace(SCTP_SOCKET_BUFFER);
				usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
				usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
				usrsctp_sysctl_set_sctp_rto_min_default(200);
				usrsctp_sysctl_set_sctp_rto_initial_default(1000);
				usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
				usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
			});
		}

		// The association whose call into usrsctp this thread is inside, with its registered address.
		struct DrivingState
		{
			SctpAssociation* assoc = nullptr;
			uintptr_t id = 0;
		};
		// Each thread has its own mark, so usrsctp's timer thread finds it empty and takes the
		// posting path.
		thread_local DrivingState t_Driving;

		template<typename T>
		bool SetOpt(struct socket* s, int level, int name, const T& v)
		{
			// The size given to usrsctp is that of T, so the argument has to have exactly the type
			// the option expects.
			return usrsctp_setsockopt(s, level, name, &v, sizeof(v)) == 0;
		}
	}

	// Set for the length of one call into usrsctp from the task thread; the outermost one handles
	// the readiness that upcalls reported meanwhile.
	class SctpAssociation::Driving
	{
		public:
			// Saves the previous mark before setting the new one, which lets scopes nest, also
			// across two associations. The association is held by plain reference and must outlive
			// the scope.
			explicit Driving(SctpAssociation& a): m_Assoc(a), m_Saved(t_Driving) { t_Driving = {&a, a.m_Id}; }
			~Driving()
			{
				// still marked while the events are handled: what they start (reads, sends) only
				// flags new events, which this loop takes
				if (m_Saved.assoc != &m_Assoc)
					while (m_Assoc.m_EventsPending)
					{
						// Cleared before the pass, so an upcall during ProcessEvents sets it again
						// and causes another round.
						m_Assoc.m_EventsPending = false;
						m_Assoc.ProcessEvents();
					}
				t_Driving = m_Saved;
			}
			Driving(const Driving&) = delete;
			Driving& operator=(const Driving&) = delete;

		private:
			SctpAssociation& m_Assoc;
			DrivingState m_Saved;
	};

	int SctpAssociation::Output(void* addr, void* buffer, size_t length, uint8_t, uint8_t)
	{
		const auto id = reinterpret_cast<uintptr_t>(addr);
		// Sealed before the paths part, so that a queued copy carries its checksum as well.
		SealSctpPacket(static_cast<uint8_t*>(buffer), length);
		if (t_Driving.assoc && t_Driving.id == id)
		{
			// made inside our own call on the task thread: out at once, no copy, no lock
			auto& send = t_Driving.assoc->m_Callbacks.sendPacket;
			if (send) send(static_cast<const uint8_t*>(buffer), length);
			return 0;
		}
		// Other callers get here, such as the timer thread. An unknown id means the association
		// has been closed: the packet is dropped and 0, success, is returned.
		std::lock_guard<std::mutex> l(g_RegistryMutex);
		auto it = Registry().find(id);
		if (it == Registry().end()) return 0;
		auto& box = *it->second.outbox;
		bool post;
		{
			std::lock_guard<std::mutex> lb(box.mutex);
			// A spare buffer keeps its capacity, so once buffers have grown to packet size the
			// assign below needs no allocation.
			std::vector<uint8_t> packet;
			if (!box.spare.empty())
			{
				packet = std::move(box.spare.back());
				box.spare.pop_back();
			}
			packet.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
			box.packets.push_back(std::move(packet));
			// Only the first packet of a batch posts a task. If three packets are made before the
			// task runs, the first posts it and the other two just join the queue.
			post = !box.posted;
			box.posted = true;
		}
		if (post)
		{
			// The task owns copies of both, so packets already queued still go out after Close has
			// erased the entry.
			auto send = it->second.send;
			auto outbox = it->second.outbox;
			it->second.thread->Post([send, outbox] {
				std::vector<std::vector<uint8_t>> batch;
				{
					std::lock_guard<std::mutex> lb(outbox->mutex);
					// The swap and the reset of posted share one lock: a later packet sees posted
					// as false and posts a new task, so none is left behind.
					batch.swap(outbox->packets);
					outbox->posted = false;
				}
				// Sent with no lock held, so other threads can queue packets meanwhile.
				for (auto& p: batch) send(p.data(), p.size());
				std::lock_guard<std::mutex> lb(outbox->mutex);
				for (auto& p: batch)
					if (outbox->spare.size() < OUTBOX_SPARE) outbox->spare.push_back(std::move(p));
			});
		}
		return 0;
	}

	// usrsctp reports readiness here but nothing is read on the spot. Inside our own call it only
	// sets a flag for the Driving destructor; on other threads it posts one ProcessEvents pass.
	void SctpAssociation::Upcall(struct socket*, void* arg, int)
	{
		if (t_Driving.assoc && t_Driving.id == reinterpret_cast<uintptr_t>(arg))
		{
			t_Driving.assoc->m_EventsPending = true;
			return;
		}
		std::lock_guard<std::mutex> l(g_RegistryMutex);
		auto it = Registry().find(reinterpret_cast<uintptr_t>(arg));
		if (it == Registry().end()) return;
		if (it->second.eventsPosted->exchange(true)) return; // one pass reads everything
		it->second.thread->Post(it->second.processEvents);
	}

	// Gives a bound but unconnected association, or null with the reason in error when that is not
	// null. The registry entry is made before usrsctp learns the id, so the callbacks can find it
	// from the start.
	std::shared_ptr<SctpAssociation> SctpAssociation::Create(std::shared_ptr<TaskThread> thread, uint16_t localPort,
		uint16_t remotePort, SctpCallbacks callbacks, std::string* error)
	{
		InitOnce(&SctpAssociation::Output);
		std::shared_ptr<SctpAssociation> a(new SctpAssociation());
		a->m_Thread = thread;
		a->m_LocalPort = localPort;
		a->m_RemotePort = remotePort;
		a->m_Callbacks = std::move(callbacks);
		a->m_ReadBuf.resize(64 * 1024);
		auto fail = [&](const std::string& what) -> std::shared_ptr<SctpAssociation> {
			// errno is read before Close, whose own calls could change it.
			if (error) *error = "SCTP: " + what + ": " + std::strerror(errno);
			a->Close();
			return nullptr;
		};
		{
			// Held only for the registration. Output and Upcall lock this mutex themselves, so
			// holding it across calls into usrsctp could deadlock.
			std::lock_guard<std::mutex> l(g_RegistryMutex);
			a->m_Id = g_NextId++;
			Entry e;
			e.thread = thread;
			e.send = a->m_Callbacks.sendPacket;
			e.outbox = std::make_shared<Outbox>();
			e.assoc = a;
			e.eventsPosted = std::make_shared<std::atomic<bool>>(false);
			// Weak, so that neither the registry nor a queued pass keeps the association alive.
			std::weak_ptr<SctpAssociation> weak = a;
			auto flag = e.eventsPosted;
			e.processEvents = [weak, flag] {
				// Cleared before the reading starts: readiness that comes up during the pass posts
				// another one instead of being lost.
				flag->store(false);
				if (auto self = weak.lock()) self->ProcessEvents();
			};
			Registry().emplace(a->m_Id, std::move(e));
		}
		usrsctp_register_address(reinterpret_cast<void*>(a->m_Id));
		// With no receive callback given, usrsctp keeps the data until ReadAll fetches it, which
		// is what makes pausing possible.
		a->m_Socket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
		if (!a->m_Socket) return fail("cannot make socket");
		usrsctp_set_non_blocking(a->m_Socket, 1);
		usrsctp_set_upcall(a->m_Socket, &SctpAssociation::Upcall, reinterpret_cast<void*>(a->m_Id));

		linger lg{1, 0}; // close aborts at once
		int on = 1;
		// SCTP_FUTURE_ASSOC, here and below, applies a setting to the association that the socket
		// has yet to form.
		sctp_assoc_value reset{SCTP_FUTURE_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
		sctp_initmsg init{};
		init.sinit_num_ostreams = SCTP_STREAMS;
		init.sinit_max_instreams = SCTP_STREAMS;
		sctp_paddrparams pp{};
		pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
		// Path MTU discovery is off, so the packet size stays at SCTP_PATH_MTU.
		pp.spp_flags = SPP_PMTUD_DISABLE;
		pp.spp_pathmtu = SCTP_PATH_MTU;
		int buf = SCTP_SOCKET_BUFFER;
		// SCTP_RECVRCVINFO is what fills in the stream and ppid that ReadAll takes from each read.
		// SCTP_NODELAY sends small messages without waiting for more data.
		if (!SetOpt(a->m_Socket, SOL_SOCKET, SO_LINGER, lg) || !SetOpt(a->m_Socket, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) ||
			!SetOpt(a->m_Socket, IPPROTO_SCTP, SCTP_NODELAY, on) ||
			!SetOpt(a->m_Socket, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) ||
			!SetOpt(a->m_Socket, IPPROTO_SCTP, SCTP_INITMSG, init) || !SetOpt(a->m_Socket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp) ||
			!SetOpt(a->m_Socket, SOL_SOCKET, SO_SNDBUF, buf) || !SetOpt(a->m_Socket, SOL_SOCKET, SO_RCVBUF, buf))
			return fail("socket options refused");
		for (uint16_t type: {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT, SCTP_REMOTE_ERROR,
				 SCTP_SHUTDOWN_EVENT, SCTP_SEND_FAILED_EVENT})
		{
			sctp_event ev{};
			ev.se_assoc_id = SCTP_FUTURE_ASSOC;
			ev.se_type = type;
			ev.se_on = 1;
			if (!SetOpt(a->m_Socket, IPPROTO_SCTP, SCTP_EVENT, ev)) return fail("event subscription refused");
		}
		sockaddr_conn local{};
		local.sconn_family = AF_CONN;
		local.sconn_port = htons(localPort);
		// The AF_CONN address is the registered id; usrsctp hands it back to Output as addr.
		local.sconn_addr = reinterpret_cast<void*>(a->m_Id);
		if (usrsctp_bind(a->m_Socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return fail("bind failed");
		return a;
	}

	// Goes through Close rather than Ended, so destruction does not call onClosed.
	SctpAssociation::~SctpAssociation() { Close(); }

	// Only starts the handshake. EINPROGRESS is the normal result on a non-blocking socket;
	// success or failure then arrives as an SCTP_ASSOC_CHANGE notification. An immediate failure
	// goes through Ended and so reaches onClosed.
	void SctpAssociation::Connect()
	{
		if (!m_Socket || m_Closed) return;
		sockaddr_conn remote{};
		remote.sconn_family = AF_CONN;
		remote.sconn_port = htons(m_RemotePort);
		remote.sconn_addr = reinterpret_cast<void*>(m_Id);
		Driving driving(*this);
		if (usrsctp_connect(m_Socket, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 && errno != EINPROGRESS)
			Ended(std::string("connect failed: ") + std::strerror(errno));
	}

	void SctpAssociation::ReceivePacket(const uint8_t* data, size_t len)
	{
		if (m_Closed || !m_Socket) return;
		if (!SctpChecksumValid(data, len))
		{
			RtcLog(RtcLogLevel::Debug, "SCTP: packet of ", len, " bytes with a wrong checksum dropped");
			return;
		}
		// Answers to the packet leave from inside the call below, and messages it completed are
		// delivered when this scope ends, before the method returns.
		Driving driving(*this);
		usrsctp_conninput(reinterpret_cast<void*>(m_Id), data, len, 0);
	}

	// Sends one whole message. WouldBlock means that the send buffer has no room now; onWritable
	// tells when to try again. Before the handshake is done the result is Failed, not WouldBlock.
	SctpSendResult SctpAssociation::Send(uint16_t stream, uint32_t ppid, const uint8_t* data, size_t len, const SctpSendOptions& o)
	{
		if (m_Closed || !m_Socket || !m_Connected) return SctpSendResult::Failed;
		sctp_sendv_spa spa{};
		spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
		spa.sendv_sndinfo.snd_sid = stream;
		// The ppid travels in network byte order and usrsctp does not convert it; ReadAll does the
		// reverse.
		spa.sendv_sndinfo.snd_ppid = htonl(ppid);
		spa.sendv_sndinfo.snd_flags = SCTP_EOR | (o.ordered ? 0 : SCTP_UNORDERED);
		if (o.prPolicy)
		{
			// Partial reliability: policy 1 with value 3 gives up after 3 retransmissions, policy
			// 2 with value 500 after 500 ms. With policy 0 the block is skipped and the message
			// stays reliable.
			spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
			spa.sendv_prinfo.pr_policy = o.prPolicy == 1 ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
			spa.sendv_prinfo.pr_value = o.prValue;
		}
		Driving driving(*this);
		ssize_t n = usrsctp_sendv(m_Socket, data, len, nullptr, 0, &spa, sizeof(spa), SCTP_SENDV_SPA, 0);
		if (n >= 0) return SctpSendResult::Sent;
		// errno is read while the Driving object still lives; the events its destructor handles
		// could overwrite it.
		if (errno == EWOULDBLOCK || errno == EAGAIN) return SctpSendResult::WouldBlock;
		RtcLog(RtcLogLevel::Debug, "SCTP: send failed: ", std::strerror(errno));
		return SctpSendResult::Failed;
	}

	bool SctpAssociation::ResetStream(uint16_t stream) { return RequestReset(stream, 1); }

	// True means that the request was made or that a retry is scheduled, not that the stream is
	// reset: the outcome comes later through the reset callbacks. False from the first attempt is
	// reported by the return value alone.
	bool SctpAssociation::RequestReset(uint16_t stream, int attempt)
	{
		if (m_Closed || !m_Socket || !m_Connected) return false;
		// The structure ends in a list of stream ids, so room for one id is added to its size.
		std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(uint16_t));
		auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
		srs->srs_assoc_id = SCTP_ALL_ASSOC;
		srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
		srs->srs_number_streams = 1;
		srs->srs_stream_list[0] = stream;
		Driving driving(*this);
		if (usrsctp_setsockopt(m_Socket, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, static_cast<socklen_t>(buf.size())) == 0)
		{
			// Remembered so that a later refusal by the peer continues this count instead of
			// starting a new one.
			m_ResetAttempts[stream] = attempt;
			return true;
		}
		// Saved before other calls can change it.
		const int err = errno;
		// one reset request of an association is outstanding at a time: ours waits for the other
		if ((err == EALREADY || err == EBUSY || err == EAGAIN || err == EINPROGRESS) && attempt < SCTP_RESET_ATTEMPTS)
		{
			// With 40 attempts and 50 ms between them, the last one comes after 39 delays, about 2
			// seconds from the first.
			RetryReset(stream, attempt + 1);
			return true;
		}
		RtcLog(RtcLogLevel::Debug, "SCTP: stream reset failed: ", std::strerror(err));
		return false;
	}

	// The queued retry holds a weak pointer and checks m_Closed, so it does nothing for an
	// association that ended during the delay. Its caller is long gone by then, which is why a
	// final failure goes to onOutgoingResetFailed.
	void SctpAssociation::RetryReset(uint16_t stream, int attempt)
	{
		std::weak_ptr<SctpAssociation> weak = weak_from_this();
		m_Thread->PostDelayed(SCTP_RESET_RETRY_DELAY, [weak, stream, attempt] {
			auto self = weak.lock();
			if (!self || self->m_Closed) return;
			if (!self->RequestReset(stream, attempt))
			{
				self->m_ResetAttempts.erase(stream);
				if (self->m_Callbacks.onOutgoingResetFailed) self->m_Callbacks.onOutgoingResetFailed(stream);
			}
		});
	}

	void SctpAssociation::SetReadPaused(bool paused)
	{
		bool resume = m_ReadPaused && !paused;
		m_ReadPaused = paused;
		// Data that arrived during the pause has already had its upcall, so waiting for another
		// one could stall; it is read right here.
		if (resume) ReadAll();
	}

	// One pass over what the socket reports, reached from the Driving destructor or from a posted
	// task. m_Closed is tested again after the reading because a message or notification may have
	// ended the association.
	void SctpAssociation::ProcessEvents()
	{
		if (m_Closed || !m_Socket) return;
		int events = usrsctp_get_events(m_Socket);
		if (events & SCTP_EVENT_READ) ReadAll();
		if (m_Closed) return;
		if ((events & SCTP_EVENT_WRITE) && m_Connected && m_Callbacks.onWritable) m_Callbacks.onWritable();
	}

	// Reads until the socket is empty, the owner pauses or the association ends. The pause flag is
	// tested before each read, so a pause set from onMessage holds back the very next message.
	// Data is gathered per stream until MSG_EOR marks the end of a message: 150000 bytes could
	// come as reads of 65536, 65536 and 18928.
	void SctpAssociation::ReadAll()
	{
		Driving driving(*this); // reading opens the window: the SACK that says so goes out at once
		while (!m_Closed && m_Socket && !m_ReadPaused)
		{
			sctp_rcvinfo info{};
			socklen_t infoLen = sizeof(info);
			unsigned int infoType = 0;
			int flags = 0;
			sockaddr_conn from{};
			socklen_t fromLen = sizeof(from);
			ssize_t n = usrsctp_recvv(m_Socket, m_ReadBuf.data(), m_ReadBuf.size(), reinterpret_cast<sockaddr*>(&from), &fromLen,
				&info, &infoLen, &infoType, &flags);
			if (n < 0)
			{
				// The normal way out: nothing is left to read, and the next upcall starts a new
				// round.
				if (errno == EWOULDBLOCK || errno == EAGAIN) return;
				Ended(std::string("receive failed: ") + std::strerror(errno));
				return;
			}
			if (n == 0)
			{
				Ended("association closed");
				return;
			}
			const uint8_t* data = m_ReadBuf.data();
			if (flags & MSG_NOTIFICATION)
			{
				if (m_Notification.size() + static_cast<size_t>(n) > 64 * 1024)
				{
					m_Notification.clear(); // no notification is this long: drop it
					continue;
				}
				m_Notification.insert(m_Notification.end(), data, data + n);
				if (flags & MSG_EOR)
				{
					// Taken out of the member first: a callback run by HandleNotification may
					// resume reading and enter ReadAll again, which then needs an empty buffer.
					auto note = std::move(m_Notification);
					m_Notification.clear();
					HandleNotification(note.data(), note.size());
				}
				continue;
			}
			uint16_t stream = info.rcv_sid;
			uint32_t ppid = ntohl(info.rcv_ppid);
			auto& partial = m_Partial[stream];
			// Tested before the piece is stored, so no more than the limit is ever held for a
			// stream. With 200000 bytes held, a piece of 65536 would make 265536, above 262144,
			// and ends the association; exactly 262144 passes.
			if (partial.size() + static_cast<size_t>(n) > SCTP_MAX_MESSAGE_SIZE)
			{
				RtcLog(RtcLogLevel::Warning, "SCTP: message on stream ", stream, " exceeds ", SCTP_MAX_MESSAGE_SIZE,
					" bytes, association aborted");
				Ended("message too long");
				return;
			}
			partial.insert(partial.end(), data, data + n);
			if (flags & MSG_EOR)
			{
				// Moved out and erased before the callback, which may cause more reading on the
				// same stream. The reference partial is invalid after the erase.
				std::vector<uint8_t> message = std::move(partial);
				m_Partial.erase(stream);
				if (m_Callbacks.onMessage) m_Callbacks.onMessage(stream, ppid, std::move(message));
			}
		}
	}

	// Turns usrsctp's notifications into state changes and owner callbacks. Structures are copied
	// out with memcpy because the byte buffer need not be aligned for them, and each copy follows
	// a length check.
	void SctpAssociation::HandleNotification(const uint8_t* data, size_t len)
	{
		if (len < sizeof(sctp_notification::sctp_tlv)) return;
		sctp_notification::sctp_tlv header;
		std::memcpy(&header, data, sizeof(header));
		switch (header.sn_type)
		{
			case SCTP_ASSOC_CHANGE:
			{
				if (len < sizeof(sctp_assoc_change)) return;
				sctp_assoc_change ac;
				std::memcpy(&ac, data, sizeof(ac));
				if (ac.sac_state == SCTP_COMM_UP || ac.sac_state == SCTP_RESTART)
				{
					// onConnected runs once; a restart of a connected association changes nothing
					// here.
					if (!m_Connected)
					{
						m_Connected = true;
						if (m_Callbacks.onConnected) m_Callbacks.onConnected();
					}
				}
				else if (ac.sac_state == SCTP_COMM_LOST || ac.sac_state == SCTP_SHUTDOWN_COMP || ac.sac_state == SCTP_CANT_STR_ASSOC)
					Ended(ac.sac_state == SCTP_CANT_STR_ASSOC ? "cannot start association" : "association ended");
				break;
			}
			case SCTP_SHUTDOWN_EVENT:
				Ended("peer shut down");
				break;
			case SCTP_STREAM_RESET_EVENT:
			{
				if (len < sizeof(sctp_stream_reset_event)) return;
				sctp_stream_reset_event ev;
				std::memcpy(&ev, data, sizeof(ev));
				size_t count = (std::min<size_t>(len, ev.strreset_length) - sizeof(ev)) / sizeof(uint16_t);
				if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))
				{
					// the peer refused our reset (it may have been busy with its own): ask again
					if (!(ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN)) return;
					// A callback in the loop may close the association, so m_Closed is tested
					// before each stream.
					for (size_t i = 0; i < count && !m_Closed; i++)
					{
						uint16_t stream;
						std::memcpy(&stream, data + sizeof(ev) + i * sizeof(uint16_t), sizeof(stream));
						auto it = m_ResetAttempts.find(stream);
						// A stream with no record counts as being at its first attempt.
						const int attempt = it == m_ResetAttempts.end() ? 1 : it->second;
						if (attempt < SCTP_RESET_ATTEMPTS)
							RetryReset(stream, attempt + 1);
						else
						{
							m_ResetAttempts.erase(stream);
							if (m_Callbacks.onOutgoingResetFailed) m_Callbacks.onOutgoingResetFailed(stream);
						}
					}
					return;
				}
				for (size_t i = 0; i < count && !m_Closed; i++)
				{
					uint16_t stream;
					std::memcpy(&stream, data + sizeof(ev) + i * sizeof(uint16_t), sizeof(stream));
					if (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) m_ResetAttempts.erase(stream);
					if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)
					{
						// The rest of a half-received message cannot follow a reset, and its bytes
						// must not be joined to the first message sent after it.
						m_Partial.erase(stream);
						if (m_Callbacks.onIncomingReset) m_Callbacks.onIncomingReset(stream);
					}
					// The callback is looked up only now: onIncomingReset may have called Close,
					// which empties m_Callbacks.
					if ((ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) && m_Callbacks.onOutgoingResetDone)
						m_Callbacks.onOutgoingResetDone(stream);
				}
				break;
			}
			case SCTP_SENDER_DRY_EVENT:
				// Everything queued has been sent and acknowledged, so a sender that is waiting
				// can go on.
				if (m_Connected && m_Callbacks.onWritable) m_Callbacks.onWritable();
				break;
			default:
				break;
		}
	}

	// The end of an association that the owner did not ask for. onClosed is copied first because
	// Close empties the callbacks, and runs last, when a call to Close from within it returns at
	// once.
	void SctpAssociation::Ended(const std::string& reason)
	{
		if (m_Closed) return;
		auto cb = m_Callbacks.onClosed;
		Close();
		if (cb) cb(reason);
	}

	void SctpAssociation::Close()
	{
		if (m_Closed) return;
		// Set before anything else, so that calls coming back in during the shutdown return early.
		m_Closed = true;
		if (m_Socket)
		{
			usrsctp_set_upcall(m_Socket, nullptr, nullptr);
			// Marked by hand instead of with a Driving object, whose destructor would go on to
			// handle events. The mark makes Output send the ABORT directly through m_Callbacks,
			// which is why those are emptied only at the end.
			DrivingState saved = t_Driving;
			t_Driving = {this, m_Id};
			usrsctp_close(m_Socket); // sends ABORT through Output while still registered
			t_Driving = saved;
			m_Socket = nullptr;
		}
		if (m_Id)
		{
			usrsctp_deregister_address(reinterpret_cast<void*>(m_Id));
			// From here on a late callback with this id finds no entry and returns.
			std::lock_guard<std::mutex> l(g_RegistryMutex);
			Registry().erase(m_Id);
		}
		auto sendPacket = std::move(m_Callbacks.sendPacket);
		m_Callbacks = {};
	}
}
