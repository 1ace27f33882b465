#ifndef GLIMMET_WEBRTC_DTLS_TRANSPORT_H
#define GLIMMET_WEBRTC_DTLS_TRANSPORT_H

// DTLS 1.2 for one peer connection over OpenSSL, through a datagram BIO of our own whose writes
// go out as single ICE datagrams and whose reads take the datagram being processed. The peer's
// self-signed certificate is accepted only when its digest equals the a=fingerprint of its SDP.
// Not thread-safe: every call runs on the peer connection's task thread.

#include "RtcTypes.h"

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace glimmet::webrtc
{
	class TaskThread;

	const size_t DTLS_MAX_DATAGRAM = 16384 + 2048; // largest incoming datagram taken
	const int DTLS_LINK_MTU = 1472;                 // UDP payload size our records fit in

	// A self-signed ECDSA P-256 certificate and its key, one per peer connection.
	class DtlsCertificate
	{
		public:
			static std::shared_ptr<DtlsCertificate> Generate(std::string* error = nullptr);
			~DtlsCertificate();
			X509* Certificate() const { return m_Cert; }
			EVP_PKEY* Key() const { return m_Key; }
			std::vector<uint8_t> Fingerprint(const std::string& algorithm = "sha-256") const;

		private:
			DtlsCertificate() = default;
			X509* m_Cert = nullptr;
			EVP_PKEY* m_Key = nullptr;
	};

	// Digest of a certificate by the SDP name of the hash ("sha-256", "sha-1", ...); empty when unknown.
	std::vector<uint8_t> CertificateDigest(X509* cert, const std::string& algorithm);

	// The DTLS-SRTP profile identifiers (RFC 5764) that OpenSSL can offer, and their names.
	const char* SrtpProfileName(uint16_t id); // nullptr when OpenSSL does not know the profile

	// How our side of the handshake looks: the settings that shape our ClientHello.
	struct DtlsSettings
	{
		std::string cipherList = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:"
			"ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
			"ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA";
		std::string groups = "X25519:P-256:P-384";
		std::string sigalgs;                          // empty: OpenSSL's default list
		std::vector<uint16_t> srtpProfiles = {7, 8, 1, 2};
		bool extendedMasterSecret = true;
		bool sessionTickets = false;
		bool encryptThenMac = true;
		bool cookieExchange = false;                  // server: HelloVerifyRequest round trip
		// Extension types OpenSSL does not produce itself, sent empty in the ClientHello.
		std::vector<uint16_t> extraClientExtensions;
	};

	// Checks a settings set against OpenSSL before any connection: nullopt when usable.
	Error CheckDtlsSettings(const DtlsSettings& settings);
	// The cipher suites a client with these settings offers, in order (empty when unusable).
	std::vector<uint16_t> OfferedCipherSuites(const DtlsSettings& settings);

	struct DtlsCallbacks
	{
		std::function<void(const uint8_t*, size_t)> sendDatagram; // one DTLS datagram to the peer
		std::function<void()> onConnected;
		std::function<void(const uint8_t*, size_t)> onData;       // one decrypted application record
		std::function<void(const std::string& reason)> onFailed;  // handshake failure or fatal alert
		std::function<void()> onClosed;                           // close_notify from the peer
	};

	class DtlsTransport: public std::enable_shared_from_this<DtlsTransport>
	{
		public:
			static std::shared_ptr<DtlsTransport> Create(TaskThread& thread, bool client, const DtlsSettings& settings,
				std::shared_ptr<DtlsCertificate> cert, const std::string& remoteFingerprintAlgorithm,
				const std::vector<uint8_t>& remoteFingerprint, DtlsCallbacks callbacks, std::string* error);
			~DtlsTransport();

			void Start();                                 // the client sends its ClientHello
			void Receive(const uint8_t* data, size_t len); // one datagram from ICE
			bool Send(const uint8_t* data, size_t len);   // one application record
			void Close();                                 // close_notify, then silence
			bool Connected() const { return m_Connected; }
			bool IsClient() const { return m_Client; }
			std::string SelectedSrtpProfile() const;
			std::string CipherName() const; // the negotiated cipher suite (empty before the handshake)

		private:
			DtlsTransport(TaskThread& thread): m_Thread(thread) {}
			void Drive();          // runs the handshake or reads records
			void ScheduleTimer();
			void Fail(const std::string& reason);
			static int VerifyPeer(X509_STORE_CTX* store, void* arg);
			static BIO_METHOD* Method();
			static int BioWrite(BIO* b, const char* data, int len);
			static int BioRead(BIO* b, char* data, int len);
			static long BioCtrl(BIO* b, int cmd, long num, void* ptr);

			TaskThread& m_Thread;
			bool m_Client = false;
			bool m_Started = false, m_Connected = false, m_Done = false;
			SSL_CTX* m_Ctx = nullptr;
			SSL* m_Ssl = nullptr;
			std::shared_ptr<DtlsCertificate> m_Cert;
			std::string m_RemoteAlgorithm;
			std::vector<uint8_t> m_RemoteFingerprint;
			DtlsCallbacks m_Callbacks;
			const uint8_t* m_InData = nullptr; // the datagram being processed
			size_t m_InLen = 0;
			uint64_t m_TimerId = 0;
			std::vector<uint8_t> m_ReadBuf;
	};
}

#endif
