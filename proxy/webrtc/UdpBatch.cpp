/*
 * Plans messages from the first unsent datagram, hands them to sendmmsg and advances by what the
 * kernel took, until the list is done or a send fails. SegmentRunLength groups neighbours into one
 * message while the caller's segmentation flag is set. The flag is read again for each plan, so
 * clearing it changes the next one.
 */
#include "UdpBatch.h"

#include "RtcLog.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace glimmet::webrtc
{
	size_t SegmentRunLength(const iovec* d, size_t count)
	{
		if (count == 0) return 0;
		const size_t segment = d[0].iov_len;
		size_t n = 1, bytes = segment;
		if (segment == 0) return 1;
		// With 1200-byte datagrams the byte limit ends the run first: 54 make 64800 bytes, and a
		// 55th would pass 65000.
		while (n < count && n < UDP_SEGMENTS_MAX && bytes + d[n].iov_len <= UDP_SEGMENTED_BYTES_MAX)
		{
			const size_t len = d[n].iov_len;
			if (len > segment || len == 0) break;
			bytes += len;
			n++;
			if (len < segment) break; // a shorter one ends the run
		}
		return n;
	}

	size_t SendDatagramBatch(int fd, const sockaddr* to, socklen_t toLen, const iovec* datagrams, size_t count, bool* segmentation)
	{
		// one control block per message: the segment size
		struct Control
		{
			alignas(cmsghdr) uint8_t buf[CMSG_SPACE(sizeof(uint16_t))];
		};
		size_t done = 0;
		while (done < count)
		{
			mmsghdr msgs[UDP_BATCH_MESSAGES];
			Control controls[UDP_BATCH_MESSAGES];
			size_t runs[UDP_BATCH_MESSAGES];
			size_t messages = 0, planned = done;
			// A null pointer means one datagram per message.
			const bool segment = segmentation && *segmentation;
			while (messages < UDP_BATCH_MESSAGES && planned < count)
			{
				size_t run = segment ? SegmentRunLength(datagrams + planned, count - planned) : 1;
				auto& h = msgs[messages].msg_hdr;
				msgs[messages] = {};
				h.msg_name = const_cast<sockaddr*>(to);
				h.msg_namelen = toLen;
				h.msg_iov = const_cast<iovec*>(datagrams + planned);
				h.msg_iovlen = run;
				if (run > 1)
				{
					h.msg_control = controls[messages].buf;
					h.msg_controllen = sizeof(controls[messages].buf);
					cmsghdr* c = CMSG_FIRSTHDR(&h);
					c->cmsg_level = SOL_UDP;
					c->cmsg_type = UDP_SEGMENT;
					c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
					// Fits 16 bits: a run above one keeps the total within
					// UDP_SEGMENTED_BYTES_MAX.
					const auto size = static_cast<uint16_t>(datagrams[planned].iov_len);
					std::memcpy(CMSG_DATA(c), &size, sizeof(size));
				}
				runs[messages++] = run;
				planned += run;
			}
			int r = sendmmsg(fd, msgs, static_cast<unsigned>(messages), 0);
			if (r < 0 && errno == EINTR) continue;
			if (r <= 0)
			{
				const int err = errno;
				// no segmentation on this socket or route (no checksum offload, a path MTU under the
				// segment, an old kernel): the same datagrams once more, one message each
				if (segment && runs[0] > 1 && (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP))
				{
					RtcLog(RtcLogLevel::Debug, "ICE: UDP segmentation refused (", strerror(err), "), datagrams sent one by one");
					*segmentation = false;
					continue;
				}
				RtcLog(RtcLogLevel::Debug, "ICE: ", count - done, " datagrams not sent: ", strerror(err));
				return done;
			}
			// r counts messages, not datagrams: runs of 54 and 10 with r = 1 add 54, and the 10
			// are planned again.
			for (int i = 0; i < r; i++) done += runs[i];
		}
		return done;
	}
}
