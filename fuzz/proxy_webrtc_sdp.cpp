// SDP texts from peers: the line model, the data section and its candidates.
#include "Sdp.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	std::string text(reinterpret_cast<const char*>(data), size);
	auto sdp = glimmet::webrtc::Sdp::Parse(text);
	if (!sdp) return 0;
	glimmet::webrtc::ReadDataMedia(*sdp);
	// what we write reads back to the same lines
	auto again = glimmet::webrtc::Sdp::Parse(sdp->Serialize());
	if (!again || again->Serialize() != sdp->Serialize()) std::abort();
	for (const auto& m: sdp->media)
		for (const auto& a: m.Attributes())
			if (a.key == "candidate")
				if (auto c = glimmet::webrtc::IceCandidate::Parse(a.value))
					if (!glimmet::webrtc::IceCandidate::Parse(c->ToAttributeValue())) std::abort();
	return 0;
}
