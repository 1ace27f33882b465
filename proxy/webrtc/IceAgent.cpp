/*
 * Wraps a libnice agent with one stream of one component, and sends datagrams past it in batches
 * where the selected pair allows. Bridge holds the state that libnice's signals and IceAgent's
 * methods share. Most methods enter the thread of the GLib context through RunOn and wait; Send
 * and Flush do not, so they must already be called there. Local candidates are copied under a
 * mutex for readers on other threads. Create comes first, then Gather and SetRemote; Close takes
 * everything down on the context's thread. The last two functions list and filter the addresses of
 * the machine.
 */
#include "IceAgent.h"

#include "RtcLog.h"
#include "UdpBatch.h"

#include <agent.h>
#include <arpa/inet.h>
#include <glib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <future>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace glimmet::webrtc
{
	namespace
	{
		// An order that a library built without ThreadSanitizer sets up (a hand-over under its
		// own lock), made visible to it; nothing in other builds.
		inline void HandOffRelease([[maybe_unused]] void* p)
		{
#if defined(__SANITIZE_THREAD__)
			__tsan_release(p);
#endif
		}
		inline void HandOffAcquire([[maybe_unused]] void* p)
		{
#if defined(__SANITIZE_THREAD__)
			__tsan_acquire(p);
#endif
		}
	}
	namespace
	{
		// Runs f on the thread that dispatches ctx and waits for it. A thread that owns ctx (its
		// dispatcher, or any thread once the dispatcher has ended) runs f itself.
		void RunOn(GMainContext* ctx, const std::function<void()>& f)
		{
			// Succeeds when this thread already owns the context or nobody does. It fails while
			// another thread dispatches it, and then the call has to be queued. As this blocks,
			// the caller must not hold a lock that the dispatching thread may need.
			if (g_main_context_acquire(ctx))
			{
				f();
				g_main_context_release(ctx);
				return;
			}
			// Shared between the waiting thread and the queued source, because RunOn can return
			// while the source still sits in the context. Dispatched later, it finds taken set and
			// leaves f alone, which by then points to a function that is gone.
			struct Call
			{
				const std::function<void()>* f;
				std::atomic<bool> taken{false}; // f runs once: on the context's thread or here
				std::promise<void> done;
			};
			auto call = std::make_shared<Call>();
			call->f = &f;
			auto fut = call->done.get_future();
			auto* holder = new std::shared_ptr<Call>(call); // the source's, freed with it
			// GLib hands the call over under its own futex-based lock, which ThreadSanitizer
			// cannot see in the uninstrumented library: tell it what that lock orders
			HandOffRelease(holder);
			g_main_context_invoke_full(ctx, G_PRIORITY_DEFAULT,
				[](gpointer p) -> gboolean {
					HandOffAcquire(p);
					auto& c = *static_cast<std::shared_ptr<Call>*>(p);
					if (!c->taken.exchange(true))
					{
						(*c->f)();
						HandOffRelease(c.get());
						c->done.set_value();
					}
					return G_SOURCE_REMOVE;
				},
				holder, [](gpointer p) { delete static_cast<std::shared_ptr<Call>*>(p); });
			// A plain wait would hang forever if the dispatcher ended before reaching the source,
			// so every 20 ms this tries to take the context over.
			while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
			{
				// the dispatcher ended before it took the call: nobody else runs it now
				if (!g_main_context_acquire(ctx)) continue;
				// If taken was already set, the dispatcher ran f before it let go of the context;
				// the next round then finds the future ready.
				if (!call->taken.exchange(true))
				{
					f();
					g_main_context_release(ctx);
					return;
				}
				g_main_context_release(ctx);
			}
			HandOffAcquire(call.get());
		}

		// The address alone; SelectedPair reads the port separately.
		std::string AddressText(const NiceAddress* a)
		{
			char buf[NICE_ADDRESS_STRING_LEN + 1] = {0};
			nice_address_to_string(a, buf);
			return buf;
		}

		// The names are those of the "typ" field in SDP candidates. The last return covers a value
		// outside the enum.
		const char* CandidateTypeName(NiceCandidateType t)
		{
			switch (t)
			{
				case NICE_CANDIDATE_TYPE_HOST: return "host";
				case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
				case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
				case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
			}
			return "host";
		}

		// Tests for fe80::/10: the first byte is fe and the next two bits are 10. fe80 and febf
		// match; fec0 does not, as 0xc0 & 0xc0 is 0xc0.
		bool IsLinkLocal6(const in6_addr& a) { return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80; }
	}

	// Its raw pointer is the user data of the signal handlers, so it must outlive them: Close
	// disconnects them before the agent goes. Methods hold a shared_ptr to it while they wait in
	// RunOn.
	struct IceAgent::Bridge
	{
		// Everything below but `closed` and what candidatesMutex guards is used on the context's
		// thread only (or by any thread once that thread has ended).
		GMainContext* context = nullptr; // a reference
		// Null once Close has run, which is why each call through RunOn looks at it again.
		NiceAgent* agent = nullptr;
		guint stream = 0;
		IceAgentCallbacks callbacks;
		std::atomic<bool> closed{false};
		std::vector<gulong> handlers;

		// The selected pair's own UDP socket and peer, when we may write it ourselves (not through
		// a relay): datagrams are then queued and go out in batches, one system call each.
		GSocket* sendSocket = nullptr; // a reference; none: every datagram through libnice
		sockaddr_storage sendTo{};
		socklen_t sendToLen = 0;
		std::vector<std::vector<uint8_t>> outbox; // buffers kept for reuse
		// How many buffers at the front of outbox are waiting; those behind are spare. More than 0
		// only while sendSocket is set, because DropRoute flushes before it clears the socket.
		size_t queued = 0;
		std::vector<iovec> iov;   // the queued datagrams for the system call
		bool segmentation = true; // runs of one size as one message (UdpBatch.h) until the socket refuses

		mutable std::mutex candidatesMutex; // guards what follows, read from any thread
		std::vector<IceCandidate> candidates;
		bool gatheringDone = false;

		// Releases only the context. The agent and the send socket are given up in Close, on the
		// context's thread.
		~Bridge()
		{
			if (context) g_main_context_unref(context);
		}

		// The agent's local candidates, copied for readers on other threads.
		void RefreshCandidates(bool done)
		{
			std::vector<IceCandidate> list;
			GSList* all = nice_agent_get_local_candidates(agent, stream, 1);
			for (GSList* i = all; i; i = i->next)
			{
				auto* c = static_cast<NiceCandidate*>(i->data);
				gchar* text = nice_agent_generate_local_candidate_sdp(agent, c);
				if (text)
				{
					if (auto parsed = IceCandidate::Parse(text)) list.push_back(std::move(*parsed));
					g_free(text);
				}
				nice_candidate_free(c);
			}
			g_slist_free(all);
			std::lock_guard<std::mutex> l(candidatesMutex);
			candidates = std::move(list);
			if (done) gatheringDone = true;
		}

		// The list is refreshed first, so a callback that asks LocalCandidates sees it complete
		// and marked done. Gather also calls this when there is nothing to gather, so that the
		// owner is not left waiting.
		void GatheringFinished()
		{
			RefreshCandidates(true);
			if (!closed && callbacks.onGatheringDone) callbacks.onGatheringDone();
		}

		void FlushOutbox()
		{
			if (queued == 0) return;
			// The iovecs are filled only now because buffers may move while Send is still adding
			// to outbox.
			iov.resize(queued);
			for (size_t i = 0; i < queued; i++) iov[i] = {outbox[i].data(), outbox[i].size()};
			SendDatagramBatch(g_socket_get_fd(sendSocket), reinterpret_cast<const sockaddr*>(&sendTo), sendToLen, iov.data(), queued,
				&segmentation);
			// Reset whatever became of the batch: nothing is sent twice, and the buffers are free
			// for reuse.
			queued = 0;
		}

		// Flushes first, while the descriptor and the peer's address still belong together.
		void DropRoute()
		{
			FlushOutbox();
			if (sendSocket) g_object_unref(sendSocket);
			sendSocket = nullptr;
		}

		// The route for our own sends: the selected pair, when its local side is a UDP socket of ours.
		void RefreshRoute()
		{
			DropRoute();
			// Without scheduleFlush nobody would send a batch that stays partly filled, so
			// datagrams then go through libnice one by one. The same holds after each early return
			// below, since sendSocket is null by now.
			if (!agent || !callbacks.scheduleFlush) return;
			NiceCandidate *local = nullptr, *remote = nullptr;
			if (!nice_agent_get_selected_pair(agent, stream, 1, &local, &remote) || !local || !remote) return;
			// A relayed pair needs its data wrapped for the TURN server, which libnice does; a raw
			// write would go past the relay.
			if (local->type == NICE_CANDIDATE_TYPE_RELAYED || local->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
			GSocket* socket = nice_agent_get_selected_socket(agent, stream, 1);
			if (!socket) return;
			sockaddr_storage to{};
			nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&to));
			if (to.ss_family != AF_INET && to.ss_family != AF_INET6)
			{
				g_object_unref(socket);
				return;
			}
			sendTo = to;
			sendToLen = to.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
			sendSocket = socket;
		}

		// Fires again when ICE moves to a better pair. What was queued for the old pair goes out
		// to it before the route changes.
		static void OnSelectedPair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*, gpointer data)
		{
			static_cast<Bridge*>(data)->RefreshRoute();
		}

		static void OnRecv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data)
		{
			auto* b = static_cast<Bridge*>(data);
			// Relaxed order is enough: the flag only saves work here, as the callbacks are cleared
			// on this same thread.
			if (b->closed.load(std::memory_order_relaxed)) return;
			if (b->callbacks.onData) b->callbacks.onData(reinterpret_cast<const uint8_t*>(buf), len);
		}

		static void OnNewCandidate(NiceAgent*, NiceCandidate*, gpointer data) { static_cast<Bridge*>(data)->RefreshCandidates(false); }

		static void OnGatheringDone(NiceAgent*, guint, gpointer data) { static_cast<Bridge*>(data)->GatheringFinished(); }

		// A larger kernel buffer absorbs bursts while the thread is busy. The kernel may grant
		// less than asked, and a failure is only logged since the connection works without it.
		static void WidenReceiveBuffer(Bridge* b)
		{
			GSocket* socket = nice_agent_get_selected_socket(b->agent, b->stream, 1);
			if (!socket) return;
			int size = ICE_SOCKET_RECEIVE_BUFFER;
			if (setsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
				RtcLog(RtcLogLevel::Debug, "ICE: receive buffer not widened");
			g_object_unref(socket);
		}

		// Folds libnice's component states into ours. Connected and ready both give Connected, so
		// onState can report the same state twice in a row. States not listed, such as
		// disconnected, are not passed on.
		static void OnStateChanged(NiceAgent*, guint, guint, guint state, gpointer data)
		{
			auto* b = static_cast<Bridge*>(data);
			if (b->closed) return;
			IceState s;
			switch (state)
			{
				case NICE_COMPONENT_STATE_GATHERING:
				case NICE_COMPONENT_STATE_CONNECTING: s = IceState::Checking; break;
				case NICE_COMPONENT_STATE_CONNECTED:
				case NICE_COMPONENT_STATE_READY:
					s = IceState::Connected;
					WidenReceiveBuffer(b);
					break;
				case NICE_COMPONENT_STATE_FAILED:
					s = IceState::Failed;
					// After a failure the pair is no longer usable for our own writes; a newly
					// selected pair would set the route again.
					b->DropRoute();
					break;
				default: return;
			}
			if (b->callbacks.onState) b->callbacks.onState(s);
		}
	};

	std::shared_ptr<IceAgent> IceAgent::Create(const IceAgentSettings& settings, IceAgentCallbacks callbacks, std::string* error,
		GMainContext* context)
	{
		std::shared_ptr<IceAgent> self(new IceAgent());
		self->m_Settings = settings;
		auto bridge = std::make_shared<Bridge>();
		bridge->callbacks = std::move(callbacks);
		bridge->context = g_main_context_ref(context);
		bool ok = true;
		std::string failure;
		// RunOn waits, so the references captured here stay valid until the work is done.
		RunOn(context, [&] {
			NiceAgent* agent = nice_agent_new_full(context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
			if (!agent)
			{
				ok = false;
				failure = "ICE: cannot create agent";
				return;
			}
			g_object_set(agent, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, "controlling-mode",
				settings.controlling ? TRUE : FALSE, nullptr);
			if (!settings.stunAddress.empty())
				g_object_set(agent, "stun-server", settings.stunAddress.c_str(), "stun-server-port",
					static_cast<guint>(settings.stunPort), nullptr);
			for (const auto& a: settings.localAddresses)
			{
				NiceAddress addr;
				nice_address_init(&addr);
				if (!nice_address_set_from_string(&addr, a.c_str())) continue;
				nice_agent_add_local_address(agent, &addr);
			}
			guint stream = nice_agent_add_stream(agent, 1);
			if (!stream)
			{
				// The agent has not been stored in the bridge yet, so it must be released here.
				g_object_unref(agent);
				ok = false;
				failure = "ICE: cannot add stream";
				return;
			}
			nice_agent_set_stream_name(agent, stream, "application");
			// A zero at either end means no restriction, and libnice then chooses the ports.
			if (settings.minPort && settings.maxPort) nice_agent_set_port_range(agent, stream, 1, settings.minPort, settings.maxPort);
			bridge->agent = agent;
			bridge->stream = stream;
			Bridge* raw = bridge.get();
			// The handler ids are kept so that Close can disconnect them before raw stops being
			// valid.
			bridge->handlers.push_back(g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(Bridge::OnGatheringDone), raw));
			bridge->handlers.push_back(g_signal_connect(agent, "new-candidate-full", G_CALLBACK(Bridge::OnNewCandidate), raw));
			bridge->handlers.push_back(g_signal_connect(agent, "component-state-changed", G_CALLBACK(Bridge::OnStateChanged), raw));
			bridge->handlers.push_back(g_signal_connect(agent, "new-selected-pair-full", G_CALLBACK(Bridge::OnSelectedPair), raw));
			nice_agent_attach_recv(agent, stream, 1, context, Bridge::OnRecv, raw);
			gchar *ufrag = nullptr, *pwd = nullptr;
			if (nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd))
			{
				// Copied out once, so that reading the credentials later needs no trip to the
				// context's thread.
				self->m_Ufrag = ufrag;
				self->m_Pwd = pwd;
			}
			g_free(ufrag);
			g_free(pwd);
		});
		if (!ok)
		{
			if (error) *error = failure;
			return nullptr;
		}
		// Set only on success. After a failure the bridge goes with this scope, and the destructor
		// of self finds nothing to close.
		self->m_Bridge = bridge;
		return self;
	}

	IceAgent::~IceAgent() { Close(); }

	void IceAgent::Gather()
	{
		auto b = m_Bridge;
		if (!b || b->closed) return;
		// the sockets are made on the context's thread: make them in the network namespace of the caller
		int callerNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
		RunOn(b->context, [&] {
			if (b->closed || !b->agent) return;
			if (callerNs >= 0)
			{
				struct stat mine{}, theirs{};
				// The inode tells whether two handles mean the same namespace. When they do, setns
				// is skipped, as it needs privileges that the process may not have. After a failed
				// switch gathering still goes on, in the thread's own namespace.
				if (stat("/proc/thread-self/ns/net", &mine) == 0 && fstat(callerNs, &theirs) == 0 && mine.st_ino != theirs.st_ino &&
					setns(callerNs, CLONE_NEWNET) != 0)
					RtcLog(RtcLogLevel::Warning, "ICE: cannot enter the caller's network namespace");
			}
			if (m_Settings.localAddresses.empty())
			{
				// nothing passes the filters: libnice would pick its own addresses, so gather nothing
				b->GatheringFinished();
				return;
			}
			if (!nice_agent_gather_candidates(b->agent, b->stream))
			{
				RtcLog(RtcLogLevel::Warning, "ICE: candidate gathering failed to start (no usable port?)");
				// Reported as finished, with whatever candidates exist, so that an offer waiting
				// for the end of gathering can proceed.
				b->GatheringFinished();
				return;
			}
			b->RefreshCandidates(false); // the host candidates are there at once
		});
		if (callerNs >= 0) close(callerNs);
	}

	void IceAgent::SetControlling(bool controlling)
	{
		auto b = m_Bridge;
		if (!b || b->closed) return;
		m_Settings.controlling = controlling;
		// Blocks until the role is set, so a SetRemote that follows already works with it.
		RunOn(b->context, [&] {
			if (b->agent) g_object_set(b->agent, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
		});
	}

	// Can be called from any thread, as only the copies under the mutex are read. After Close the
	// list is empty and gatheringDone false.
	std::vector<IceCandidate> IceAgent::LocalCandidates(bool* gatheringDone) const
	{
		std::vector<IceCandidate> out;
		auto b = m_Bridge;
		if (gatheringDone) *gatheringDone = false;
		if (!b || b->closed) return out;
		{
			std::lock_guard<std::mutex> l(b->candidatesMutex);
			out = b->candidates;
			if (gatheringDone) *gatheringDone = b->gatheringDone;
		}
		// one-to-one NAT: the public address announced next to every UDP host candidate
		std::vector<IceCandidate> extra;
		// Counts down so that each announced address gets a priority of its own, earlier NAT
		// addresses first.
		uint32_t localPref = 65535;
		for (const auto& nat: m_Settings.nat1To1Addresses)
			for (const auto& c: out)
			{
				// Only host candidates stand for a local socket that the NAT maps one to one, with
				// the port unchanged.
				if (c.type != "host") continue;
				std::string t = c.transport;
				std::transform(t.begin(), t.end(), t.begin(), ::tolower);
				if (t != "udp") continue;
				IceCandidate s;
				// The prefix sets the foundation apart from that of the host candidate; 32
				// characters is the most ICE allows.
				s.foundation = "9" + c.foundation;
				if (s.foundation.size() > 32) s.foundation.resize(32);
				s.component = c.component;
				s.transport = c.transport;
				// The ICE formula with type preference 100: for component 1 the first candidate
				// gets 100 * 2^24 + 65535 * 256 + 255 = 1694498815, and the next one 256 less.
				s.priority = (100u << 24) | (localPref << 8) | (256u - c.component);
				if (localPref > 0) localPref--;
				s.address = nat;
				s.port = c.port;
				s.type = "srflx";
				s.hasRelated = true;
				s.relatedAddress = c.address;
				s.relatedPort = c.port;
				extra.push_back(std::move(s));
			}
		// Appended after the loops, because growing out while they walk it would invalidate their
		// iterators.
		out.insert(out.end(), extra.begin(), extra.end());
		return out;
	}

	Error IceAgent::SetRemote(const std::string& ufrag, const std::string& pwd, const std::vector<IceCandidate>& candidates)
	{
		auto b = m_Bridge;
		if (!b || b->closed) return std::string("ICE: agent closed");
		Error result;
		RunOn(b->context, [&] {
			if (!b->agent)
			{
				result = "ICE: agent closed";
				return;
			}
			// The credentials go in before the candidates, since the checks that candidates start
			// are signed with them.
			if (!nice_agent_set_remote_credentials(b->agent, b->stream, ufrag.c_str(), pwd.c_str()))
			{
				result = "ICE: invalid remote credentials";
				return;
			}
			GSList* list = nullptr;
			for (const auto& c: candidates)
			{
				std::string t = c.transport;
				std::transform(t.begin(), t.end(), t.begin(), ::tolower);
				if (!c.AddressIsIp())
				{
					RtcLog(RtcLogLevel::Debug, "ICE: ignoring remote candidate with a host name");
					continue;
				}
				// The agent has one UDP component, so a candidate for TCP or another component has
				// nothing to pair with. Skipping it is no error, and neither is ending up with an
				// empty list.
				if (t != "udp" || c.component != 1) continue;
				// libnice parses a whole SDP attribute line, so the prefix is put back.
				std::string line = "a=candidate:" + c.ToAttributeValue();
				NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(b->agent, b->stream, line.c_str());
				if (nc) list = g_slist_append(list, nc);
			}
			if (list)
			{
				if (nice_agent_set_remote_candidates(b->agent, b->stream, 1, list) < 0)
					result = "ICE: remote candidates refused";
				// The agent keeps copies, so the list and its candidates are freed here.
				g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
			}
		});
		return result;
	}

	// True means queued or taken by libnice, not delivered. The data is copied, so the caller may
	// reuse its buffer at once.
	bool IceAgent::Send(const uint8_t* data, size_t len)
	{
		Bridge* b = m_Bridge.get();
		if (!b || !b->agent || b->closed.load(std::memory_order_relaxed)) return false;
		if (!b->sendSocket)
			return nice_agent_send(b->agent, b->stream, 1, static_cast<guint>(len), reinterpret_cast<const gchar*>(data)) ==
				static_cast<gint>(len);
		// Grows only when every buffer is in use; assign below then reuses the memory of earlier
		// datagrams.
		if (b->queued == b->outbox.size()) b->outbox.emplace_back();
		b->outbox[b->queued++].assign(data, data + len);
		// The first datagram of a batch asks for a flush, and later ones ride along. A full batch
		// goes out at once; the flush still pending then finds an empty queue, or whatever has
		// been queued since.
		if (b->queued == 1) b->callbacks.scheduleFlush();
		else if (b->queued >= ICE_SEND_BATCH) b->FlushOutbox();
		return true;
	}

	void IceAgent::Flush()
	{
		if (Bridge* b = m_Bridge.get()) b->FlushOutbox();
	}

	std::optional<CandidatePair> IceAgent::SelectedPair() const
	{
		auto b = m_Bridge;
		if (!b || b->closed) return std::nullopt;
		std::optional<CandidatePair> pair;
		// The candidates belong to the agent, so they are turned into plain values while still on
		// its thread.
		RunOn(b->context, [&] {
			NiceCandidate *local = nullptr, *remote = nullptr;
			if (!b->agent || !nice_agent_get_selected_pair(b->agent, b->stream, 1, &local, &remote) || !local || !remote) return;
			CandidatePair p;
			p.local = {AddressText(&local->addr), static_cast<uint16_t>(nice_address_get_port(&local->addr)), CandidateTypeName(local->type)};
			p.remote = {AddressText(&remote->addr), static_cast<uint16_t>(nice_address_get_port(&remote->addr)), CandidateTypeName(remote->type)};
			pair = p;
		});
		return pair;
	}

	void IceAgent::Close()
	{
		auto b = m_Bridge;
		// Only the first call does the teardown, so the destructor may follow an explicit Close.
		if (!b || b->closed.exchange(true)) return;
		// on the context's thread, so that no callback runs after this; the agent is freed there
		RunOn(b->context, [b] {
			b->DropRoute(); // what is queued still goes out
			// Also destroys whatever the callbacks captured.
			b->callbacks = {};
			if (!b->agent) return;
			// Receiving stops and the handlers go before the stream is removed, so that the
			// removal cannot call back into the bridge.
			nice_agent_attach_recv(b->agent, b->stream, 1, b->context, nullptr, nullptr);
			for (auto h: b->handlers) g_signal_handler_disconnect(b->agent, h);
			b->handlers.clear();
			nice_agent_remove_stream(b->agent, b->stream);
			g_object_unref(b->agent);
			b->agent = nullptr;
		});
	}

	// Gives one entry per address, so an interface with several appears several times. If the
	// system call fails the list is empty.
	std::vector<LocalInterfaceAddress> ListLocalAddresses()
	{
		std::vector<LocalInterfaceAddress> out;
		ifaddrs* list = nullptr;
		if (getifaddrs(&list) != 0) return out;
		for (ifaddrs* i = list; i; i = i->ifa_next)
		{
			// An interface can be listed without an address, which must be skipped before its
			// family is read.
			if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
			char buf[INET6_ADDRSTRLEN] = {0};
			LocalInterfaceAddress a;
			a.interfaceName = i->ifa_name ? i->ifa_name : "";
			a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
			if (i->ifa_addr->sa_family == AF_INET)
			{
				auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
				inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf));
				if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) a.loopback = true;
			}
			else if (i->ifa_addr->sa_family == AF_INET6)
			{
				auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
				// A link-local address is meaningless without its interface index, which the text
				// form made here would lose.
				if (IsLinkLocal6(sin6->sin6_addr)) continue;
				inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf));
				if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) a.loopback = true;
			}
			else
				continue;
			a.address = buf;
			out.push_back(std::move(a));
		}
		freeifaddrs(list);
		return out;
	}

	// Keeps the order of the input and drops repeats, such as one address on two interfaces. An
	// unset filter admits every interface.
	std::vector<std::string> FilterLocalAddresses(const std::vector<LocalInterfaceAddress>& all,
		const std::function<bool(const std::string&)>& interfaceFilter, bool includeLoopback)
	{
		std::vector<std::string> out;
		for (const auto& a: all)
		{
			if (a.loopback && !includeLoopback) continue;
			if (interfaceFilter && !interfaceFilter(a.interfaceName)) continue;
			if (std::find(out.begin(), out.end(), a.address) == out.end()) out.push_back(a.address);
		}
		return out;
	}
}
