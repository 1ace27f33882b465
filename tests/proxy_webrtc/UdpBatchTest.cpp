// Batched UDP sends: how datagrams are grouped into segmented messages, and what a peer socket
// receives from real batches over loopback: every datagram intact, whole and in order across the
// boundaries of runs, of messages and of system calls, with segmentation and without.
#include "UdpBatch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace glimmet::webrtc;

namespace
{
	std::vector<size_t> Runs(const std::vector<size_t>& sizes)
	{
		std::vector<std::vector<uint8_t>> buffers;
		std::vector<iovec> iov;
		for (size_t s: sizes) buffers.emplace_back(s);
		for (auto& b: buffers) iov.push_back({b.data(), b.size()});
		std::vector<size_t> runs;
		for (size_t i = 0; i < iov.size();)
		{
			size_t n = SegmentRunLength(iov.data() + i, iov.size() - i);
			if (n == 0) break;
			runs.push_back(n);
			i += n;
		}
		return runs;
	}

	std::vector<size_t> Repeat(size_t size, size_t n) { return std::vector<size_t>(n, size); }
	std::vector<size_t> Join(std::vector<size_t> a, const std::vector<size_t>& b)
	{
		a.insert(a.end(), b.begin(), b.end());
		return a;
	}

	// A datagram that tells where it belongs: its index in every byte's pattern.
	std::vector<uint8_t> Datagram(size_t index, size_t size)
	{
		std::vector<uint8_t> d(size);
		for (size_t i = 0; i < size; i++) d[i] = static_cast<uint8_t>(index * 31 + i);
		return d;
	}

	struct Loopback
	{
		int tx = -1, rx = -1;
		sockaddr_in to{};
		Loopback()
		{
			tx = socket(AF_INET, SOCK_DGRAM, 0);
			rx = socket(AF_INET, SOCK_DGRAM, 0);
			to.sin_family = AF_INET;
			to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
			bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof(to));
			socklen_t len = sizeof(to);
			getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
			int buffer = 1024 * 1024; // the kernel caps it; room for a piece of the test either way
			setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
			timeval tv{2, 0};
			setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		}
		~Loopback()
		{
			close(tx);
			close(rx);
		}
	};
}

TEST(UdpBatch, RunsOfOneSizeWithAShorterLastWithinTheLimits)
{
	const size_t full = 1237, max = UDP_SEGMENTS_MAX;
	struct Case
	{
		const char* name;
		std::vector<size_t> sizes;
		std::vector<size_t> runs;
	} cases[] = {
		{"one datagram", {1237}, {1}},
		{"equal sizes: one run", Repeat(full, 10), {10}},
		{"a shorter one ends the run and belongs to it", Join(Repeat(full, 5), {300, full, full}), {6, 2}},
		{"a longer one starts a new run", {300, 300, full, full}, {2, 2}},
		{"two shorter ones in a row: the second starts anew", {full, 300, 200, 200}, {2, 2}},
		{"more than the segment limit", Repeat(1000, max + 3), {max, 3}},
		{"the byte limit comes first with large datagrams", Repeat(1472, 50), {UDP_SEGMENTED_BYTES_MAX / 1472, 50 - UDP_SEGMENTED_BYTES_MAX / 1472}},
		{"sizes that all differ", {5, 6, 7}, {1, 1, 1}},
		{"an empty datagram goes alone", {0, 0, 10}, {1, 1, 1}},
	};
	for (const auto& c: cases)
	{
		SCOPED_TRACE(c.name);
		EXPECT_EQ(Runs(c.sizes), c.runs);
	}
}

TEST(UdpBatch, PeerGetsEveryDatagramWholeAndInOrder)
{
	// runs of one size with shorter tails, a run beyond the segment limit, lone sizes, large
	// datagrams near the byte limit, and more datagrams than one system call's messages
	std::vector<size_t> sizes = Join(Join(Repeat(1237, 70), {400, 1237, 1237, 90}), Repeat(1472, 48));
	for (size_t i = 0; i < 80; i++) sizes.push_back(i % 3 == 0 ? 1237 : 100 + i);
	for (bool segmentation: {true, false})
	{
		SCOPED_TRACE(segmentation ? "with segmentation" : "one message per datagram");
		Loopback net;
		ASSERT_GE(net.tx, 0);
		ASSERT_GE(net.rx, 0);
		bool segment = segmentation;
		std::vector<std::vector<uint8_t>> sent;
		std::vector<uint8_t> in(4096);
		size_t received = 0;
		// in pieces that the receive buffer holds, each cutting through a run
		for (size_t start = 0; start < sizes.size();)
		{
			size_t n = std::min<size_t>(90, sizes.size() - start);
			std::vector<std::vector<uint8_t>> batch;
			std::vector<iovec> iov;
			for (size_t i = 0; i < n; i++) batch.push_back(Datagram(start + i, sizes[start + i]));
			for (auto& d: batch) iov.push_back({d.data(), d.size()});
			ASSERT_EQ(SendDatagramBatch(net.tx, reinterpret_cast<sockaddr*>(&net.to), sizeof(net.to), iov.data(), iov.size(), &segment), n);
			for (size_t i = 0; i < n; i++)
			{
				ssize_t got = recv(net.rx, in.data(), in.size(), 0);
				ASSERT_GT(got, -1) << "datagram " << start + i << " did not arrive";
				in.resize(static_cast<size_t>(got));
				ASSERT_TRUE(in == batch[i]) << "datagram " << start + i << " of " << batch[i].size() << " bytes: got " << got;
				in.resize(4096);
				received++;
			}
			start += n;
		}
		EXPECT_EQ(received, sizes.size());
		// loopback takes segmented messages: the flag must not have been dropped on the way
		EXPECT_EQ(segment, segmentation);
		// nothing more than was sent
		timeval tv{0, 100000};
		setsockopt(net.rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
		EXPECT_LT(recv(net.rx, in.data(), in.size(), 0), 0);
	}
}
