/*
 * Runs a DTLS 1.2 session over datagrams that the owner hands in and takes out, so OpenSSL itself
 * touches no socket. MakeContext turns the settings into an SSL_CTX, which Create binds to a
 * certificate and the peer's expected fingerprint; CheckDtlsSettings and OfferedCipherSuites build
 * one just to try the settings. Receive parks a datagram in m_InData, Drive lets OpenSSL pull it
 * through BioRead, and what OpenSSL writes leaves through BioWrite and sendDatagram. A timer
 * drives retransmission during the handshake. Once m_Done is set, by Close, Fail or the peer's
 * close, no more application data is read or sent.
 */
#include "DtlsTransport.h"

#include "ClientHelloFingerprint.h"
#include "RtcLog.h"
#include "TaskThread.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/x509.h>

#include <algorithm>

namespace glimmet::webrtc
{
	namespace
	{
		// Drains the thread's error queue, oldest entry first, into one text such as "first;
		// second". Since the entries are removed, a second call in a row gives "unknown error".
		std::string OpenSslErrors()
		{
			std::string out;
			unsigned long e;
			while ((e = ERR_get_error()) != 0)
			{
				char buf[256];
				ERR_error_string_n(e, buf, sizeof(buf));
				if (!out.empty()) out += "; ";
				out += buf;
			}
			return out.empty() ? std::string("unknown error") : out;
		}

		// SSL_get_error reads the thread's error queue, which must be empty before the call. It
		// nearly always is: clearing it outright walks every slot of the queue (and frees their
		// data), which showed in the profile at a few calls per datagram; peeking is one look.
		inline void ClearErrorQueue()
		{
			if (ERR_peek_error() != 0) ERR_clear_error();
		}

		// The match is exact and in lower case: "SHA-256" gives nullptr, so callers must pass the
		// name already lowered.
		const EVP_MD* DigestByName(const std::string& name)
		{
			if (name == "sha-256") return EVP_sha256();
			if (name == "sha-1") return EVP_sha1();
			if (name == "sha-224") return EVP_sha224();
			if (name == "sha-384") return EVP_sha384();
			if (name == "sha-512") return EVP_sha512();
			return nullptr;
		}

		// Joins the names in order of preference with colons, the form OpenSSL takes: {7, 1}
		// becomes "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80". Ids without a name are skipped
		// silently, which is why CheckDtlsSettings looks for them first.
		std::string SrtpProfileList(const std::vector<uint16_t>& ids)
		{
			std::string list;
			for (auto id: ids)
			{
				const char* n = SrtpProfileName(id);
				if (!n) continue;
				if (!list.empty()) list += ':';
				list += n;
			}
			return list;
		}

		int AddEmptyExtension(SSL*, unsigned int, unsigned int, const unsigned char** out, size_t* outlen, X509*, size_t,
			int*, void*)
		{
			*out = nullptr;
			*outlen = 0;
			// 1 tells OpenSSL to send the extension, here with no content; 0 would leave it out.
			// Nothing is allocated, so no free callback is registered for it.
			return 1;
		}

		// Builds a context for the settings; nullptr with *error on failure.
		SSL_CTX* MakeContext(const DtlsSettings& s, std::string* error)
		{
			SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
			if (!ctx)
			{
				*error = "DTLS: " + OpenSslErrors();
				return nullptr;
			}
			SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
			SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
			// OpenSSL must not ask the BIO for a path MTU; Create sets a fixed one instead.
			uint64_t opts = SSL_OP_NO_QUERY_MTU;
			if (!s.sessionTickets) opts |= SSL_OP_NO_TICKET;
			if (!s.extendedMasterSecret) opts |= SSL_OP_NO_EXTENDED_MASTER_SECRET;
			if (!s.encryptThenMac) opts |= SSL_OP_NO_ENCRYPT_THEN_MAC;
			if (s.cookieExchange) opts |= SSL_OP_COOKIE_EXCHANGE;
			SSL_CTX_set_options(ctx, opts);
			SSL_CTX_set_read_ahead(ctx, 1);
			// Frees the context as well, so each failing step below can simply return the result.
			// The error text is built first, from the queue that the failed call filled.
			auto fail = [&](const std::string& what) {
				*error = "DTLS: " + what + ": " + OpenSslErrors();
				SSL_CTX_free(ctx);
				return nullptr;
			};
			if (!s.cipherList.empty() && SSL_CTX_set_cipher_list(ctx, s.cipherList.c_str()) != 1) return fail("cipher list refused");
			if (!s.groups.empty() && SSL_CTX_set1_groups_list(ctx, s.groups.c_str()) != 1) return fail("groups refused");
			if (!s.sigalgs.empty() && SSL_CTX_set1_sigalgs_list(ctx, s.sigalgs.c_str()) != 1) return fail("signature algorithms refused");
			std::string srtp = SrtpProfileList(s.srtpProfiles);
			// note: SSL_CTX_set_tlsext_use_srtp returns 0 on success
			if (!srtp.empty() && SSL_CTX_set_tlsext_use_srtp(ctx, srtp.c_str()) != 0) return fail("SRTP profiles refused");
			for (auto type: s.extraClientExtensions)
			{
				// OpenSSL refuses a custom extension for a type that it handles itself, so this
				// case gets a message of its own rather than the general one below.
				if (SSL_extension_supported(type))
				{
					*error = "DTLS: extension " + std::to_string(type) + " is built into OpenSSL and cannot be added";
					SSL_CTX_free(ctx);
					return nullptr;
				}
				if (SSL_CTX_add_custom_ext(ctx, type, SSL_EXT_CLIENT_HELLO, AddEmptyExtension, nullptr, nullptr, nullptr,
						nullptr) != 1)
					return fail("extension " + std::to_string(type) + " refused");
			}
			return ctx;
		}
	}

	const char* SrtpProfileName(uint16_t id)
	{
		switch (id)
		{
			case 0x0001: return "SRTP_AES128_CM_SHA1_80";
			case 0x0002: return "SRTP_AES128_CM_SHA1_32";
			case 0x0007: return "SRTP_AEAD_AES_128_GCM";
			case 0x0008: return "SRTP_AEAD_AES_256_GCM";
			default: return nullptr; // 3 to 6 (F8 and NULL) are not offered by OpenSSL
		}
	}

	// Builds a complete context and throws it away, so OpenSSL itself judges the cipher, group and
	// signature lists. The profile ids are checked apart because MakeContext would only skip an
	// unknown one.
	Error CheckDtlsSettings(const DtlsSettings& settings)
	{
		for (auto id: settings.srtpProfiles)
			if (!SrtpProfileName(id)) return "DTLS-SRTP profile " + std::to_string(id) + " cannot be offered";
		std::string error;
		SSL_CTX* ctx = MakeContext(settings, &error);
		if (!ctx) return error;
		SSL_CTX_free(ctx);
		return std::nullopt;
	}

	std::vector<uint16_t> OfferedCipherSuites(const DtlsSettings& settings)
	{
		std::vector<uint16_t> out;
		std::string error;
		SSL_CTX* ctx = MakeContext(settings, &error);
		if (!ctx) return out;
		SSL* ssl = SSL_new(ctx);
		if (ssl)
		{
			SSL_set_connect_state(ssl);
			// Asks a live client object rather than reading the configured string, so suites that
			// the protocol version or security level rules out are missing here too. The list is
			// ours to free, but the ciphers in it belong to OpenSSL.
			STACK_OF(SSL_CIPHER)* list = SSL_get1_supported_ciphers(ssl);
			for (int i = 0; list && i < sk_SSL_CIPHER_num(list); i++)
				out.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(list, i)));
			sk_SSL_CIPHER_free(list);
			SSL_free(ssl);
		}
		SSL_CTX_free(ctx);
		return out;
	}

	std::shared_ptr<DtlsCertificate> DtlsCertificate::Generate(std::string* error)
	{
		std::shared_ptr<DtlsCertificate> c(new DtlsCertificate());
		c->m_Key = EVP_EC_gen("P-256");
		X509* x = X509_new();
		bool ok = c->m_Key && x;
		if (ok)
		{
			uint8_t serial[8];
			RAND_bytes(serial, sizeof(serial));
			// With the top bit clear the serial fits in eight bytes as a DER integer; a set bit
			// would need a leading zero byte.
			serial[0] &= 0x7f;
			BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
			ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
			BN_free(bn);
			// X.509 counts versions from zero, so 2 means version 3.
			X509_set_version(x, 2);
			// Valid from a day ago, so that a peer whose clock runs some hours behind does not see
			// a certificate from the future.
			X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
			X509_gmtime_adj(X509_getm_notAfter(x), 30 * 24 * 3600);
			X509_NAME* name = X509_get_subject_name(x);
			X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
			// Issuer equals subject, and the signature below is made with the certificate's own
			// key: self-signed.
			X509_set_issuer_name(x, name);
			ok = ok && X509_set_pubkey(x, c->m_Key) == 1 && X509_sign(x, c->m_Key, EVP_sha256()) > 0;
		}
		// Handed over even after a failure, so that the destructor frees it together with the key
		// when c goes.
		c->m_Cert = x;
		if (!ok)
		{
			if (error) *error = "DTLS: cannot make certificate: " + OpenSslErrors();
			return nullptr;
		}
		return c;
	}

	DtlsCertificate::~DtlsCertificate()
	{
		X509_free(m_Cert);
		EVP_PKEY_free(m_Key);
	}

	std::vector<uint8_t> DtlsCertificate::Fingerprint(const std::string& algorithm) const
	{
		return CertificateDigest(m_Cert, algorithm);
	}

	// Hashes the DER form of the whole certificate, as a=fingerprint does; "sha-256" gives 32
	// bytes. Used both for our own fingerprint and, in VerifyPeer, for the peer's.
	std::vector<uint8_t> CertificateDigest(X509* cert, const std::string& algorithm)
	{
		const EVP_MD* md = DigestByName(algorithm);
		if (!md || !cert) return {};
		unsigned char buf[EVP_MAX_MD_SIZE];
		unsigned int len = 0;
		if (X509_digest(cert, md, buf, &len) != 1) return {};
		return std::vector<uint8_t>(buf, buf + len);
	}

	BIO_METHOD* DtlsTransport::Method()
	{
		// Built once, on the first call, and shared by the transports for the life of the process.
		static BIO_METHOD* method = [] {
			BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "glimmet dtls datagram");
			BIO_meth_set_write(m, &DtlsTransport::BioWrite);
			BIO_meth_set_read(m, &DtlsTransport::BioRead);
			BIO_meth_set_ctrl(m, &DtlsTransport::BioCtrl);
			BIO_meth_set_create(m, [](BIO* b) {
				// A BIO that is not marked as initialised refuses reads and writes.
				BIO_set_init(b, 1);
				return 1;
			});
			return m;
		}();
		return method;
	}

	// Each call carries one whole datagram. It is reported as written whatever becomes of it,
	// since loss is what DTLS retransmission is for; OpenSSL therefore never waits for this BIO to
	// become writable.
	int DtlsTransport::BioWrite(BIO* b, const char* data, int len)
	{
		auto* self = static_cast<DtlsTransport*>(BIO_get_data(b));
		if (!self || len < 0) return -1;
		if (self->m_Callbacks.sendDatagram) self->m_Callbacks.sendDatagram(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
		return len;
	}

	int DtlsTransport::BioRead(BIO* b, char* data, int len)
	{
		auto* self = static_cast<DtlsTransport*>(BIO_get_data(b));
		BIO_clear_retry_flags(b);
		if (!self || !self->m_InData)
		{
			// Without the retry flag OpenSSL would take the -1 for a broken transport, and Drive
			// would fail the connection instead of waiting for the next datagram.
			BIO_set_retry_read(b);
			return -1;
		}
		size_t n = std::min(self->m_InLen, static_cast<size_t>(len < 0 ? 0 : len));
		std::copy(self->m_InData, self->m_InData + n, reinterpret_cast<uint8_t*>(data));
		self->m_InData = nullptr; // one datagram per read
		self->m_InLen = 0;
		return static_cast<int>(n);
	}

	// Answers the few questions OpenSSL asks of a datagram BIO. The overhead is 0 because
	// DTLS_LINK_MTU already counts UDP payload only, and flush must return 1 or the handshake
	// would stop at the end of a flight.
	long DtlsTransport::BioCtrl(BIO*, int cmd, long, void*)
	{
		switch (cmd)
		{
			case BIO_CTRL_FLUSH: return 1;
			case BIO_CTRL_DGRAM_QUERY_MTU:
			case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return DTLS_LINK_MTU;
			case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD: return 0;
			case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT: return 1;
			case BIO_CTRL_WPENDING:
			case BIO_CTRL_PENDING: return 0;
			default: return 0;
		}
	}

	// Replaces OpenSSL's chain verification, which a self-signed certificate could not pass.
	// Returning 0 aborts the handshake, which Drive then reports through Fail. The lengths are
	// compared first because CRYPTO_memcmp reads digest.size() bytes from both sides.
	int DtlsTransport::VerifyPeer(X509_STORE_CTX* store, void* arg)
	{
		auto* self = static_cast<DtlsTransport*>(arg);
		X509* peer = X509_STORE_CTX_get0_cert(store);
		auto digest = CertificateDigest(peer, self->m_RemoteAlgorithm);
		if (digest.empty() || digest.size() != self->m_RemoteFingerprint.size() ||
			CRYPTO_memcmp(digest.data(), self->m_RemoteFingerprint.data(), digest.size()) != 0)
		{
			RtcLog(RtcLogLevel::Warning, "DTLS: peer certificate does not match its fingerprint");
			X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
			return 0;
		}
		return 1;
	}

	std::shared_ptr<DtlsTransport> DtlsTransport::Create(TaskThread& thread, bool client, const DtlsSettings& settings,
		std::shared_ptr<DtlsCertificate> cert, const std::string& remoteAlgorithm, const std::vector<uint8_t>& remoteFingerprint,
		DtlsCallbacks callbacks, std::string* error)
	{
		std::string err;
		// Hashing our own certificate is a cheap test that the algorithm is known. An unknown name
		// then fails here with a clear message and not later as a fingerprint mismatch.
		if (!CertificateDigest(cert->Certificate(), remoteAlgorithm).size())
		{
			if (error) *error = "DTLS: unsupported fingerprint algorithm " + remoteAlgorithm;
			return nullptr;
		}
		SSL_CTX* ctx = MakeContext(settings, &err);
		if (!ctx)
		{
			if (error) *error = err;
			return nullptr;
		}
		// From here on t owns the context, so the early returns below free it through the
		// destructor.
		std::shared_ptr<DtlsTransport> t(new DtlsTransport(thread));
		t->m_Client = client;
		t->m_Ctx = ctx;
		t->m_Cert = std::move(cert);
		t->m_RemoteAlgorithm = remoteAlgorithm;
		t->m_RemoteFingerprint = remoteFingerprint;
		t->m_Callbacks = std::move(callbacks);
		t->m_ReadBuf.resize(DTLS_MAX_DATAGRAM);
		if (SSL_CTX_use_certificate(ctx, t->m_Cert->Certificate()) != 1 || SSL_CTX_use_PrivateKey(ctx, t->m_Cert->Key()) != 1)
		{
			if (error) *error = "DTLS: certificate refused: " + OpenSslErrors();
			return nullptr;
		}
		// On the server side this is what makes OpenSSL ask for the client's certificate, and fail
		// when none comes; otherwise VerifyPeer would not run for such a peer.
		SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
		SSL_CTX_set_cert_verify_callback(ctx, &DtlsTransport::VerifyPeer, t.get());
		if (settings.cookieExchange)
		{
			// a stateless cookie is not needed here: the peer already passed ICE checks
			SSL_CTX_set_cookie_generate_cb(ctx, [](SSL*, unsigned char* cookie, unsigned int* len) {
				RAND_bytes(cookie, 16);
				*len = 16;
				return 1;
			});
			SSL_CTX_set_cookie_verify_cb(ctx, [](SSL*, const unsigned char*, unsigned int len) { return len == 16 ? 1 : 0; });
		}
		t->m_Ssl = SSL_new(ctx);
		BIO* bio = BIO_new(Method());
		if (!t->m_Ssl || !bio)
		{
			// The BIO belongs to the SSL object only after SSL_set_bio, so here it is still ours
			// to free. BIO_free takes null.
			BIO_free(bio);
			if (error) *error = "DTLS: " + OpenSslErrors();
			return nullptr;
		}
		BIO_set_data(bio, t.get());
		SSL_set_bio(t->m_Ssl, bio, bio);
		// Both limits are the same number because BioCtrl reports no overhead between link and
		// payload.
		SSL_set_mtu(t->m_Ssl, DTLS_LINK_MTU);
		DTLS_set_link_mtu(t->m_Ssl, DTLS_LINK_MTU);
		if (client)
			SSL_set_connect_state(t->m_Ssl);
		else
			SSL_set_accept_state(t->m_Ssl);
		return t;
	}

	// Sends nothing to the peer: close_notify goes out only through Close.
	DtlsTransport::~DtlsTransport()
	{
		if (m_TimerId) m_Thread.CancelTimer(m_TimerId);
		if (m_Ssl) SSL_free(m_Ssl);
		if (m_Ctx) SSL_CTX_free(m_Ctx);
	}

	// Only the client acts here. A server has nothing to say until Receive brings it a
	// ClientHello.
	void DtlsTransport::Start()
	{
		if (m_Started || m_Done) return;
		m_Started = true;
		if (m_Client) Drive();
	}

	void DtlsTransport::Receive(const uint8_t* data, size_t len)
	{
		// An empty datagram would have no first byte to look at, and one above the limit is
		// dropped whole rather than cut.
		if (m_Done || len == 0 || len > DTLS_MAX_DATAGRAM) return;
		if (data[0] < 20 || data[0] > 63) return; // not DTLS (RFC 7983)
		if (!m_Client && !m_Started && RtcLogEnabled(RtcLogLevel::Debug))
		{
			std::string error;
			if (auto f = ClientHelloFingerprint::FromDatagram(data, len, &error))
				RtcLog(RtcLogLevel::Debug, "DTLS: peer ClientHello ", f->ToText());
			else
				RtcLog(RtcLogLevel::Debug, "DTLS: first datagram: ", error);
		}
		m_Started = true; // a server starts with the first ClientHello
		// Borrowed for the length of this call: BioRead copies from the caller's buffer, and the
		// pointer is cleared after Drive even when OpenSSL did not read it.
		m_InData = data;
		m_InLen = len;
		Drive();
		m_InData = nullptr;
		m_InLen = 0;
	}

	// Goes on from the handshake straight into reading, since application records may already be
	// waiting in OpenSSL when it completes. Callbacks may call Close, hence the look at m_Done
	// after each one.
	void DtlsTransport::Drive()
	{
		if (m_Done) return;
		if (!m_Connected)
		{
			ClearErrorQueue();
			int r = SSL_do_handshake(m_Ssl);
			if (r == 1)
			{
				// Set before onConnected, so that the callback can already Send.
				m_Connected = true;
				if (m_TimerId)
				{
					m_Thread.CancelTimer(m_TimerId);
					m_TimerId = 0;
				}
				RtcLog(RtcLogLevel::Debug, "DTLS: handshake done, cipher ", SSL_get_cipher_name(m_Ssl));
				if (m_Callbacks.onConnected) m_Callbacks.onConnected();
				if (m_Done) return;
			}
			else
			{
				int e = SSL_get_error(m_Ssl, r);
				// Wanting to read is the normal outcome while the peer's next flight is
				// outstanding; anything else ends the connection.
				if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
				{
					Fail("handshake failed: " + OpenSslErrors());
					return;
				}
				ScheduleTimer();
				return;
			}
		}
		// One datagram may hold several records and SSL_read returns one at a time. Stopping
		// before it wants more would leave the rest lying until the next datagram.
		for (;;)
		{
			ClearErrorQueue();
			int n = SSL_read(m_Ssl, m_ReadBuf.data(), static_cast<int>(m_ReadBuf.size()));
			if (n > 0)
			{
				if (m_Callbacks.onData) m_Callbacks.onData(m_ReadBuf.data(), static_cast<size_t>(n));
				if (m_Done) return;
				continue;
			}
			int e = SSL_get_error(m_Ssl, n);
			if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
			if (e == SSL_ERROR_ZERO_RETURN)
			{
				m_Done = true;
				RtcLog(RtcLogLevel::Debug, "DTLS: peer closed");
				if (m_Callbacks.onClosed) m_Callbacks.onClosed();
				return;
			}
			Fail("read failed: " + OpenSslErrors());
			return;
		}
	}

	void DtlsTransport::ScheduleTimer()
	{
		timeval tv{};
		// No timeout is running when OpenSSL has no flight to repeat, and then no timer is needed.
		if (DTLSv1_get_timeout(m_Ssl, &tv) != 1) return;
		if (m_TimerId) m_Thread.CancelTimer(m_TimerId);
		// Rounded up so that the timer does not fire before OpenSSL's own deadline, when
		// DTLSv1_handle_timeout would do nothing: 0 s and 400 us give 1 ms.
		auto ms = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000 + 1);
		// A weak reference, so that a pending timer does not keep the transport alive.
		std::weak_ptr<DtlsTransport> weak = shared_from_this();
		m_TimerId = m_Thread.PostDelayed(ms, [weak] {
			auto self = weak.lock();
			if (!self || self->m_Done || self->m_Connected) return;
			// This timer has fired, so its id must be forgotten before ScheduleTimer tries to
			// cancel it.
			self->m_TimerId = 0;
			// Sends our last flight again and doubles the timeout; a negative result means that
			// OpenSSL has given up.
			if (DTLSv1_handle_timeout(self->m_Ssl) < 0)
			{
				self->Fail("handshake timed out");
				return;
			}
			self->ScheduleTimer();
		});
	}

	// OpenSSL calls BioWrite inside SSL_write, so sendDatagram has run by the time this returns.
	// True means the record was handed over, not that it arrived.
	bool DtlsTransport::Send(const uint8_t* data, size_t len)
	{
		if (!m_Connected || m_Done) return false;
		ClearErrorQueue();
		int n = SSL_write(m_Ssl, data, static_cast<int>(len));
		if (n != static_cast<int>(len))
		{
			RtcLog(RtcLogLevel::Debug, "DTLS: write failed: ", OpenSslErrors());
			return false;
		}
		return true;
	}

	void DtlsTransport::Close()
	{
		if (m_Done) return;
		// Set first, so that a Receive or Close called from within sendDatagram during the
		// shutdown returns at once.
		m_Done = true;
		if (m_Connected) SSL_shutdown(m_Ssl);
		if (m_TimerId)
		{
			m_Thread.CancelTimer(m_TimerId);
			m_TimerId = 0;
		}
	}

	// The first end wins: m_Done lets onFailed run at most once, and not after Close or the peer's
	// close.
	void DtlsTransport::Fail(const std::string& reason)
	{
		if (m_Done) return;
		m_Done = true;
		RtcLog(RtcLogLevel::Warning, "DTLS: ", reason);
		if (m_Callbacks.onFailed) m_Callbacks.onFailed(reason);
	}

	std::string DtlsTransport::CipherName() const
	{
		// Before the handshake OpenSSL would answer with the placeholder "(NONE)", hence the check
		// of m_Connected.
		const char* name = m_Connected && m_Ssl ? SSL_get_cipher_name(m_Ssl) : nullptr;
		return name ? name : std::string();
	}

	std::string DtlsTransport::SelectedSrtpProfile() const
	{
		if (!m_Ssl) return {};
		SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(m_Ssl);
		return p && p->name ? p->name : std::string();
	}
}
