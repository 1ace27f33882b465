#ifndef GLIMMET_WEBRTC_UDP_BATCH_H
#define GLIMMET_WEBRTC_UDP_BATCH_H

// Datagrams to one peer out of one UDP socket in as few system calls and kernel packets as the
// socket allows: one sendmmsg for a batch, and within it each run of datagrams of one size (the
// last of a run may be shorter) as one message with UDP segmentation offload (UDP_SEGMENT), which
// the kernel (or the network card) cuts into the same datagrams that separate sends would make.
// The peer receives the same datagrams in the same order either way.

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>

namespace glimmet::webrtc
{
	const size_t UDP_SEGMENTS_MAX = 64;           // datagrams in one segmented message (the kernel's oldest limit)
	const size_t UDP_SEGMENTED_BYTES_MAX = 65000; // payload of one segmented message: under the IP packet limit
	const size_t UDP_BATCH_MESSAGES = 64;          // messages in one sendmmsg

	// How many of the datagrams from the first on go out as one segmented message: those of the
	// first one's size that follow it, then at most one shorter, within the limits above.
	size_t SegmentRunLength(const iovec* datagrams, size_t count);

	// Sends the datagrams in order; returns how many went out (what a full socket buffer refuses
	// is dropped, as a single send would drop it). *segmentation: whether to use UDP_SEGMENT,
	// cleared for good when the socket or its route refuses it (the datagrams then go again without).
	size_t SendDatagramBatch(int fd, const sockaddr* to, socklen_t toLen, const iovec* datagrams, size_t count, bool* segmentation);
}

#endif
