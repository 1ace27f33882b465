// DTLS datagrams read as a ClientHello, and fingerprint texts.
#include "ClientHelloFingerprint.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (auto f = glimmet::webrtc::ClientHelloFingerprint::FromDatagram(data, size))
	{
		// a read ClientHello always has a text form that reads back the same, when it has ciphers
		if (!f->cipherSuites.empty())
		{
			auto again = glimmet::webrtc::ClientHelloFingerprint::Parse(f->ToText());
			if (!again || !(*again == *f)) std::abort();
		}
	}
	glimmet::webrtc::ClientHelloFingerprint::Parse(std::string(reinterpret_cast<const char*>(data), size));
	return 0;
}
