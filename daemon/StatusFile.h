#ifndef ZORV_STATUS_FILE_H
#define ZORV_STATUS_FILE_H

// The status file: one line of what the running router has, rewritten every few seconds in
// its data directory and removed at the stop, for scripts that watch a router (the local
// network of scripts/localnet.sh):
//
//   ntcp2 A ssu2 B inbound I outbound O tested T transit N success S
//
// A and B the established transport sessions by transport; I and O the established tunnels of
// the exploratory pool each way, T those of them with a measured latency; N the transit
// tunnels carried; S the running tunnel-build success rate, 0 to 1 with two decimals.

#include <string>

namespace i2p {
namespace util {

constexpr char kStatusFileName[] = "status.txt";
// Seconds between two writes of the status file.
constexpr int kStatusFileSeconds = 5;

// The line as the router stands now.
std::string RouterStatusLine();
// Writes the line to the status file of the data directory (a temporary file renamed over it).
void WriteStatusFile();
void RemoveStatusFile();

}  // namespace util
}  // namespace i2p

#endif
