// DCEP open messages from peers (RFC 8832).
#include "DcepMessage.h"

#include <cstdlib>

// Decodes the input, encodes the result and decodes that again; input the first decoding rejects
// ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	auto open = glimmet::webrtc::DcepOpen::Decode(data, size);
	if (!open) return 0;
	auto bytes = open->Encode();
	auto again = glimmet::webrtc::DcepOpen::Decode(bytes.data(), bytes.size());
	// Compares decoded fields, not bytes, so an encoding unlike the input still passes.
	if (!again || again->label != open->label || again->protocol != open->protocol) std::abort();
	return 0;
}
