#ifndef ZORV_CONSOLE_PAGES_H
#define ZORV_CONSOLE_PAGES_H

// The web console's pages about the router's own objects: local destinations, tunnels,
// transports, the network database's lease sets and the client services. Each builder reads
// its snapshot from the console state and writes HTML with CR LF line ends; every text that
// is not a constant is HTML-escaped.

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "ConsoleState.h"

namespace i2p {
namespace http {

// The longest the pages wait for a list that another thread makes (ratchet sessions, SSU2).
constexpr std::chrono::seconds kConsoleListWait{3};

// A "b32" parameter as an ident hash: decoding stops at the first character outside the
// lower-case Base32 alphabet; nothing when that yields fewer than 32 bytes.
std::optional<i2p::data::IdentHash> DecodeB32Param(const std::string& text);

void ShowLocalDestinations(std::ostream& s, const ConsoleState& state, const ConsoleSettings& settings);
void ShowLocalDestination(std::ostream& s, const ConsoleState& state, const ConsoleSettings& settings,
                          const std::string& b32, uint32_t token);
void ShowI2CPLocalDestination(std::ostream& s, const ConsoleState& state, const ConsoleSettings& settings,
                              const std::string& id);
void ShowLeaseSetDestination(std::ostream& s, const ConsoleSettings& settings, const ConsoleDestination& dest,
                             uint32_t token);
void FormatTunnelHop(std::ostream& s, const ConsoleTunnelHop& hop);
void FormatTunnelDetails(std::ostream& s, int state, bool exploratory, uint64_t bytes);
void ShowInboundTunnel(std::ostream& s, const ConsoleTunnel& t);
void ShowOutboundTunnel(std::ostream& s, const ConsoleTunnel& t);

void ShowTunnels(std::ostream& s, const ConsoleState& state);
void ShowTransitTunnels(std::ostream& s, const ConsoleState& state);

void ShowTransports(std::ostream& s, const ConsoleState& state);
void ShowLeasesSets(std::ostream& s, const ConsoleState& state, const RouterSnapshot& router);
// Day/month/year hours:minutes:seconds.milliseconds in the process's local time.
std::string FormatTimestamp(uint64_t ms);

void ShowSAMSessions(std::ostream& s, const ConsoleState& state, const ConsoleSettings& settings,
                     const RouterSnapshot& router);
void ShowSAMSession(std::ostream& s, const ConsoleState& state, const ConsoleSettings& settings,
                    const RouterSnapshot& router, const std::string& samID);
void ShowI2PTunnels(std::ostream& s, const ConsoleState& state, const ConsoleSettings& settings);

}  // namespace http
}  // namespace i2p

#endif
