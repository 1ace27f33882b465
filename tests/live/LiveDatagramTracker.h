#ifndef ZORV_TESTS_LIVE_LIVE_DATAGRAM_TRACKER_H
#define ZORV_TESTS_LIVE_LIVE_DATAGRAM_TRACKER_H

// A BEP 15 tracker on its own local destination of the live router, answering over I2P
// datagrams, and the remote-control commands that start it and script its replies.
//
//   keys <path>                         fresh keys (Ed25519, X25519) written to path, for a
//                                       service that a test starts later with known keys
//   udptracker <name> <port> <hops>     a tracker destination listening at that datagram port,
//                                       and a second destination of its own (the forger)
//   udpplay <name> <hash> <script>      replies for the destination of that ident hash
//                                       (Base64), one comma-separated step per request it
//                                       sends; a step is one or more '+'-joined actions:
//       c16            connect reply of 16 bytes
//       c18:S          connect reply of 18 bytes, lifetime S seconds
//       short7         a 7-byte datagram
//       action2        a 16-byte reply of action 2 with the request's transaction id
//       unknownid      a connect reply with another transaction id
//       forged         a connect reply with the request's transaction id, sent by the forger
//                      to the port after the one the request came from
//       toport:P       a connect reply with the request's transaction id, sent to port P
//       dhtquery:P     a DHT ping query (bencoded), sent to port P as a raw datagram: a DHT
//                      listening there logs that a query can't come raw
//       error:TEXT     an error reply (TEXT may be empty)
//       peers          an announce reply: interval 15 s and the other destinations that
//                      announced the same info hash
//       silent         no reply
//     Requests past the script, and those of destinations without one, get c16 or peers.
//
//   live-udpt-<name>.txt      rewritten every poll: "<ident hash> <b32 address> ready|starting"
//   live-udpt-<name>-log.txt  one line per request and per reply, fields separated by spaces:
//       request <ms> <sender hash> <protocol> <from port> <to port> <hex bytes>
//       reply <ms> <recipient hash> <action> <from destination: tracker|forger> <to port> <hex bytes>
//     ms is the tracker's monotonic clock, protocol the I2NP Data message's (17 repliable,
//     18 raw, 19 datagram2, 20 datagram3).

#include <string>

namespace zorv_live_router {

// Runs one of the commands above; false when the line holds another command.
bool DatagramTrackerCommand(const std::string& line);
void WriteDatagramTrackersStatus();
void StopDatagramTrackers();

}  // namespace zorv_live_router

#endif
