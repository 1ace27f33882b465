// The tunnels configuration: the main tunnels file and the ".conf" files of the tunnels
// directory, each read into sections, and the client services they describe created (or, on
// a reload, kept) in the manager's maps. Members of ClientServices.

#include <boost/property_tree/ini_parser.hpp>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "ClientContext.h"
#include "data/Blinding.h"
#include "proxy/HTTPProxy.h"
#include "proxy/SOCKS.h"
#include "tunnels/ClientTunnel.h"
#include "tunnels/I2PService.h"
#include "tunnels/ServerTunnel.h"
#include "torrent/TorrentsTunnel.h"
#include "tunnels/UDPTunnel.h"
#include "util/Config.h"
#include "util/FS.h"
#include "util/Log.h"

namespace i2p {
namespace client {

namespace {

using Section = ClientServices::Section;
using KeysMap = std::map<std::string, std::shared_ptr<ClientDestination>>;

// Section types.
constexpr const char* TYPE_CLIENT = "client";
constexpr const char* TYPE_UDP_CLIENT = "udpclient";
constexpr const char* TYPE_SOCKS = "socks";
constexpr const char* TYPE_HTTP_PROXY = "httpproxy";
constexpr const char* TYPE_WEBSOCKS = "websocks";
constexpr const char* TYPE_SERVER = "server";
constexpr const char* TYPE_HTTP = "http";
constexpr const char* TYPE_IRC = "irc";
constexpr const char* TYPE_UDP_SERVER = "udpserver";
constexpr const char* TYPE_TORRENTS = "torrents";

// The name of the text before the first "[" line when it is read as a chunk of its own.
constexpr const char* HEADER_CHUNK_NAME = "tunnels config header";
// A signature type above this one is not offered for new keys of a section.
constexpr uint16_t MAX_SECTION_SIGNATURE_TYPE = 11;

// websocks is listed although no such tunnel is started any more: the type still reaches
// LoadClientSection, which logs it as deprecated instead of LoadTunnelSection calling it unknown.
bool IsClientType(const std::string& t) {
  return t == TYPE_CLIENT || t == TYPE_UDP_CLIENT || t == TYPE_SOCKS || t == TYPE_HTTP_PROXY || t == TYPE_WEBSOCKS;
}

// torrents belongs to neither group. LoadTunnelSection tests for it separately, because its
// section has its own required keys and its own table.
bool IsServerType(const std::string& t) {
  return t == TYPE_SERVER || t == TYPE_HTTP || t == TYPE_IRC || t == TYPE_UDP_SERVER;
}

// Keys are literal names: a dot in one is part of the name, not a path.
const std::string* Find(const Section& section, const std::string& key) {
  // Looks only at the section's direct children, so a key such as "i2cp.closeIdleTime" is matched
  // whole. The result points into the section and is valid only while that tree lives unchanged;
  // null means the key is absent, while a key with an empty value gives an empty string.
  auto it = section.find(key);
  return it == section.not_found() ? nullptr : &it->second.data();
}

// Turns a value's text into T and tells whether it was usable. On failure out keeps what it held.
// A string takes any text, even an empty one, so for strings only a missing key can make Required
// throw or Optional fall back.
template <typename T>
bool Convert(const std::string& text, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = text;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    // Only these exact spellings count. "True" or "yes" is unusable, so Optional<bool> quietly
    // gives the default.
    if (text == "1" || text == "true") {
      out = true;
      return true;
    }
    if (text == "0" || text == "false") {
      out = false;
      return true;
    }
    return false;
  } else {
    // the whole value in decimal, within the type
    if (text.empty()) return false;
    T v{};
    // from_chars skips no blanks, takes no leading plus, takes a minus only for signed types and
    // reports values that do not fit. For uint16_t, "8080" passes, while "70000", "-1" and "80x"
    // fail; the last one stops at "x", before the end of the text.
    auto r = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
    out = v;
    return true;
  }
}

// A key the section cannot do without: missing or unusable, the section fails.
template <typename T>
T Required(const Section& section, const std::string& key) {
  // The two throws carry the key and, for a bad value, its text. LoadTunnelSections catches them
  // and puts them in the log and the fatal report, so port = 70000 ends as: Bad value "70000" of
  // port.
  const std::string* text = Find(section, key);
  if (!text) throw std::runtime_error("No such node (" + key + ")");
  T value{};
  if (!Convert(*text, value)) throw std::runtime_error("Bad value \"" + *text + "\" of " + key);
  return value;
}

// A key with a default: missing or unusable, the default holds.
template <typename T>
T Optional(const Section& section, const std::string& key, const T& def) {
  // The fallback is silent: a mistyped value is not logged and acts as if the key were absent. Use
  // Required where a wrong value must stop the section.
  const std::string* text = Find(section, key);
  T value{};
  if (!text || !Convert(*text, value)) return def;
  return value;
}

// Zero stands for "not set": callers skip the setter on it, so a missing, unreadable or negative
// value leaves the service's own setting alone. For example "-5" parses as an int and comes back
// as 0.
int NonNegative(const Section& section, const std::string& key) {
  const int v = Optional<int>(section, key, 0);
  return v < 0 ? 0 : v;
}

// A type out of the range is replaced, not refused: 11 is kept, while 12 becomes
// DEFAULT_SIGNATURE_TYPE, which is 7. LoadPrivateKeys gets the result for the keys it may have to
// make.
uint16_t SignatureType(const Section& section) {
  const uint16_t t = Optional<uint16_t>(section, "signaturetype", DEFAULT_SIGNATURE_TYPE);
  return t > MAX_SECTION_SIGNATURE_TYPE ? DEFAULT_SIGNATURE_TYPE : t;
}

// Unreadable text and a number out of bounds are treated differently: "abc" gives the default
// 1000, while 100 is raised to 500 and 10000 is lowered to 8192.
uint64_t MaxWindow(const Section& section) {
  const std::string* text = Find(section, "maxwindow");
  uint64_t w = UDP_TUNNEL_DEFAULT_MAX_WINDOW;
  if (!text || !Convert(*text, w)) return UDP_TUNNEL_DEFAULT_MAX_WINDOW;
  return std::clamp(w, UDP_TUNNEL_LOWEST_MAX_WINDOW, UDP_TUNNEL_HIGHEST_MAX_WINDOW);
}

std::string B32Address(const i2p::data::IdentHash& hash) { return hash.ToBase32() + ".b32.i2p"; }

template <typename Endpoint>
std::string Print(const Endpoint& ep) {
  std::ostringstream s;
  s << ep;  // an IPv6 address in brackets
  return s.str();
}

// The options of a section copied as they stand, with the default's text when absent.
struct I2cpDefault {
  // A null value marks an option whose default depends on the section's kind, which
  // ReadI2cpOptions settles. A row with a null value therefore needs a matching rule there.
  const char* key;
  const char* value;
};
// The values are text because they go into the Mapping as they stand. ReadI2cpOptions inserts each
// row for every section, so a destination gets the whole set and not just the options the user
// wrote.
constexpr I2cpDefault kI2cpDefaults[] = {
    {I2CP_PARAM_INBOUND_TUNNEL_LENGTH, "3"},
    {I2CP_PARAM_OUTBOUND_TUNNEL_LENGTH, "3"},
    {I2CP_PARAM_INBOUND_TUNNELS_QUANTITY, "5"},
    {I2CP_PARAM_OUTBOUND_TUNNELS_QUANTITY, "5"},
    {I2CP_PARAM_INBOUND_TUNNELS_LENGTH_VARIANCE, "0"},
    {I2CP_PARAM_OUTBOUND_TUNNELS_LENGTH_VARIANCE, "0"},
    {I2CP_PARAM_TAGS_TO_SEND, "40"},
    {I2CP_PARAM_MIN_TUNNEL_LATENCY, "0"},
    {I2CP_PARAM_MAX_TUNNEL_LATENCY, "0"},
    {I2CP_PARAM_STREAMING_INITIAL_ACK_DELAY, "200"},
    {I2CP_PARAM_STREAMING_MAX_OUTBOUND_SPEED, "1730000000"},
    {I2CP_PARAM_STREAMING_MAX_INBOUND_SPEED, "1730000000"},
    {I2CP_PARAM_STREAMING_MAX_CONCURRENT_STREAMS, "2048"},
    {I2CP_PARAM_STREAMING_MAX_CONNS_PER_MINUTE, "0"},
    {I2CP_PARAM_STREAMING_ANSWER_PINGS, nullptr},  // by the kind of section
    {I2CP_PARAM_STREAMING_DONT_SIGN, "0"},
    {I2CP_PARAM_STREAMING_PROFILE, "1"},
    {I2CP_PARAM_STREAMING_MAX_WINDOW_SIZE, "512"},
    {I2CP_PARAM_LEASESET_TYPE, "3"},
    {I2CP_PARAM_STREAMING_MAX_RESENDS, "10"},
};
// The tunnel lengths, quantities and length variances: whole numbers when given.
constexpr const char* kTunnelShapeKeys[] = {
    I2CP_PARAM_INBOUND_TUNNEL_LENGTH,           I2CP_PARAM_OUTBOUND_TUNNEL_LENGTH,
    I2CP_PARAM_INBOUND_TUNNELS_QUANTITY,        I2CP_PARAM_OUTBOUND_TUNNELS_QUANTITY,
    I2CP_PARAM_INBOUND_TUNNELS_LENGTH_VARIANCE, I2CP_PARAM_OUTBOUND_TUNNELS_LENGTH_VARIANCE,
};
// Copied only when the section gives them a value.
constexpr const char* kI2cpIfGiven[] = {
    I2CP_PARAM_EXPLICIT_PEERS,      I2CP_PARAM_TRUSTED_ROUTERS,       I2CP_PARAM_RATCHET_INBOUND_TAGS,
    I2CP_PARAM_INBOUND_RANDOM_KEY, I2CP_PARAM_OUTBOUND_RANDOM_KEY,
};

// Starts a new service and enters it in its table under key; a service whose start throws is
// stopped and left out, so the next reading of the files tries it again.
template <typename Map, typename Service>
void StartAndKeep(Map& table, std::mutex& mutex, const typename Map::key_type& key,
                  const std::shared_ptr<Service>& service) {
  // Start runs before the lock is taken, so readers copying the table do not wait for it, and they
  // never see a service here that has not started. The caller looks the key up first, because the
  // assignment below replaces an entry already under it.
  try {
    service->Start();
  } catch (...) {
    service->Stop();
    throw;
  }
  std::lock_guard<std::mutex> l(mutex);
  table[key] = service;
}

// Restarts a running service on another destination; one whose restart throws leaves its table.
template <typename Map>
void MoveToDestination(Map& table, std::mutex& mutex, const typename Map::key_type& key,
                       const std::shared_ptr<I2PService>& existing,
                       const std::shared_ptr<ClientDestination>& destination) {
  // The order matters: the service leaves its old destination before the pointer is swapped, and
  // starts only once the new one is set. During the move it stays in its table, so a reader's copy
  // may hold it while it is stopped.
  existing->Stop();
  existing->SetLocalDestination(destination);
  try {
    existing->Start();
  } catch (...) {
    // Left in the table, the stopped service would be found by the next reading as the running one
    // and merely marked. Erasing it lets that reading build a new one; the rethrow gets the
    // failure reported for the section.
    existing->Stop();
    std::lock_guard<std::mutex> l(mutex);
    table.erase(key);
    throw;
  }
}

// The service under key, or none.
template <typename Map>
typename Map::mapped_type FindService(const Map& table, std::mutex& mutex, const typename Map::key_type& key) {
  // The shared pointer is copied under the lock, so the service stays alive for the caller even if
  // its entry is erased once the lock is gone.
  std::lock_guard<std::mutex> l(mutex);
  auto it = table.find(key);
  return it != table.end() ? it->second : nullptr;
}

}  // namespace

void ClientServices::ReadI2cpOptions(const Section& section, bool isServer, i2p::util::Mapping& params) const {
  // The shape of the section's tunnels: a value that is not a whole number would be taken as
  // the default without a word, so it fails the section like other bad values.
  for (const char* key : kTunnelShapeKeys)
    if (Find(section, key)) Required<int>(section, key);
  // Text present in the section wins over the default, even when it is empty. The shape keys have
  // passed the whole-number check above, so they cannot be empty here; the others are copied
  // unchecked.
  for (const auto& d : kI2cpDefaults) {
    // The one null row, the answering of pings, becomes "1" for servers and torrents and "0" for
    // clients.
    const char* def = d.value ? d.value : (isServer ? "1" : "0");
    params.Insert(d.key, Optional<std::string>(section, d.key, def));
  }
  // The default applies only when the key is absent. A key given with an empty value inserts
  // nothing, which leaves the option out of the parameters altogether.
  const std::string encType = Optional<std::string>(section, I2CP_PARAM_LEASESET_ENCRYPTION_TYPE, isServer ? "6,4" : "6,4,0");
  if (!encType.empty()) params.Insert(I2CP_PARAM_LEASESET_ENCRYPTION_TYPE, encType);
  const std::string privKey = Optional<std::string>(section, I2CP_PARAM_LEASESET_PRIV_KEY, "");
  if (!privKey.empty()) params.Insert(I2CP_PARAM_LEASESET_PRIV_KEY, privKey);
  const std::string authType = Optional<std::string>(section, I2CP_PARAM_LEASESET_AUTH_TYPE, "0");
  // With "0" neither the type nor any client entry is passed on. Any other text is inserted, but
  // only "1" and "2" have a prefix below, so other types travel without client entries.
  if (authType != "0") {
    params.Insert(I2CP_PARAM_LEASESET_AUTH_TYPE, authType);
    const char* prefix = authType == "1" ? I2CP_PARAM_LEASESET_CLIENT_DH
                         : authType == "2" ? I2CP_PARAM_LEASESET_CLIENT_PSK
                                           : nullptr;
    // A section may hold several client entries whose full names are not known here, so it is
    // scanned for keys that begin with the prefix instead of being looked up by name. Key and
    // value are both copied unchanged.
    if (prefix)
      for (const auto& [key, node] : section)
        if (key.rfind(prefix, 0) == 0) params.Insert(key, node.data());
  }
  for (const char* key : kI2cpIfGiven) {
    const std::string v = Optional<std::string>(section, key, "");
    if (!v.empty()) params.Insert(key, v);
  }
}

// The fallback for a file that read_ini refuses as a whole: a malformed line costs only the chunk
// it stands in. Lines gather in chunk until the next "[" line or the end of the file, when parse
// takes them. A file that cannot be opened gives 0, and the caller then stops.
int ClientServices::ReadTunnelsSectionBySection(const std::string& file, boost::property_tree::ptree& tree) {
  std::ifstream in(file);
  if (!in) return 0;
  int accepted = 0;
  std::string chunk, name = HEADER_CHUNK_NAME;
  size_t lineNumber = 0, chunkStart = 1;  // the file's line that the chunk starts on
  auto parse = [&] {
    // Nothing has been gathered when the file begins with a "[" line, so no header chunk is parsed
    // or counted.
    if (chunk.empty()) return;
    boost::property_tree::ptree part;
    std::istringstream s(chunk);
    try {
      boost::property_tree::read_ini(s, part);
    } catch (const boost::property_tree::file_parser_error& ex) {
      // the reader counts the chunk's lines: name the file and its own line
      LogPrint(eLogWarning, "Clients: Skipped ", name, ": ", file, "(",
               ex.line() ? ex.line() + chunkStart - 1 : chunkStart, "): ", ex.message());
      return;
    } catch (const std::exception& ex) {
      LogPrint(eLogWarning, "Clients: Skipped ", name, ": ", file, ": ", ex.what());
      return;
    }
    // Appending keeps sections of equal name side by side. read_ini rejects a repeated section
    // name within one text, but here each chunk is a text of its own, so both are accepted and
    // each is loaded in turn.
    for (auto& entry : part) tree.push_back(entry);
    accepted++;
  };
  for (std::string line; std::getline(in, line);) {
    lineNumber++;
    // Blanks and tabs before the bracket are allowed. A "[" later in a line, as in an IPv6 address
    // within a value, does not begin a chunk.
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '[') {
      // The finished chunk must be parsed before name and chunkStart change, since its log
      // messages use both.
      parse();
      chunk.clear();
      name = line.substr(first);
      chunkStart = lineNumber;
    }
    chunk += line;
    chunk += '\n';
  }
  // No "[" line follows the last section, so it has to be parsed here or it would be lost.
  parse();
  return accepted;
}

void ClientServices::LoadTunnelSections(const std::string& file, int& numClientTunnels, int& numServerTunnels) {
  boost::property_tree::ptree tree;
  try {
    boost::property_tree::read_ini(file, tree);
  } catch (const std::exception& ex) {
    LogPrint(eLogWarning, "Clients: Can't read ", file, ": ", ex.what());
    // The fallback only appends to the tree, so it has to start from an empty one.
    tree.clear();
    const int n = ReadTunnelsSectionBySection(file, tree);
    if (n <= 0) return;
    LogPrint(eLogWarning, "Clients: ", file, " read section by section, ", n, " section(s) accepted");
  }
  // The map lives for one file. Sections in different files that name the same keys file still
  // meet, because the loaded keys have the same ident hash and FindLocalDestination returns the
  // running destination.
  KeysMap keysMap;  // sections of this file that name the same keys share a destination
  for (const auto& [name, section] : tree) {
    // The try stands inside the loop so that a section that throws does not keep the ones after it
    // from loading.
    try {
      LoadTunnelSection(file, name, section, keysMap, numClientTunnels, numServerTunnels);
    } catch (const std::exception& ex) {
      LogPrint(eLogCritical, "Clients: Can't read tunnel ", name, " params: ", ex.what());
      ReportFatal("Unable to start tunnel " + name + ": " + ex.what());
    }
  }
}

void ClientServices::ReportFatal(const std::string& text) const {
  // The handler is optional; without one, the log entry the caller wrote is the only trace.
  if (m_FatalErrorHandler) m_FatalErrorHandler(text);
}

void ClientServices::LoadTunnelSection(const std::string& file, const std::string& name, const Section& section,
                                       KeysMap& keysMap, int& numClientTunnels, int& numServerTunnels) {
  // A missing type throws and so reaches the fatal report, whereas a type that is present but
  // unknown is only logged below.
  const std::string type = Required<std::string>(section, "type");
  if (IsClientType(type))
    LoadClientSection(name, type, section, keysMap, numClientTunnels);
  else if (IsServerType(type))
    LoadServerSection(name, type, section, keysMap, numServerTunnels);
  else if (type == TYPE_TORRENTS)
    LoadTorrentsSection(name, section);
  else
    LogPrint(eLogError, "Clients: Unknown section type = ", type, " of ", name, " in ", file);
}

void ClientServices::LoadClientSection(const std::string& name, const std::string& type, const Section& section,
                                       KeysMap& keysMap, int& numClientTunnels) {
  // Stays empty for the proxy types, which need no destination key in their section. For client
  // and udpclient a missing one fails the section before keys are loaded or a destination is made.
  std::string dest;
  if (type == TYPE_CLIENT || type == TYPE_UDP_CLIENT) dest = Required<std::string>(section, "destination");
  const uint16_t port = Required<uint16_t>(section, "port");
  const bool matchTunnels = Optional<bool>(section, "matchtunnels", false);
  const std::string keys = Optional<std::string>(section, "keys", std::string(TRANSIENT_KEYS_PREFIX));
  const std::string address = Optional<std::string>(section, "address", "127.0.0.1");
  const uint16_t destinationPort = Optional<uint16_t>(section, "destinationport", 0);
  const uint16_t sigType = SignatureType(section);
  const uint16_t cryptoType = Optional<uint16_t>(section, "cryptotype", DEFAULT_CRYPTO_TYPE);
  i2p::util::Mapping params;
  ReadI2cpOptions(section, false, params);
  // The section's name goes in as the outbound nickname for clients, while server and torrents
  // sections set the inbound one.
  params.Insert(I2CP_PARAM_OUTBOUND_NICKNAME, name);

  // Chosen in this order: the shared destination, one that this file's sections already use under
  // the same keys name, a kept transient one, a running one with the same ident hash, and last a
  // new one. With an empty keys value it stays null: a UDP client then takes the shared
  // destination, and the TCP services are given the null pointer.
  std::shared_ptr<ClientDestination> localDestination;
  if (keys == SHARED_DESTINATION_KEYS) {
    localDestination = GetSharedLocalDestination();
  } else if (!keys.empty()) {
    auto it = keysMap.find(keys);
    if (it != keysMap.end()) {
      localDestination = it->second;
    } else {
      // Tested by prefix, so "transient" and "transient-a" both count, but only the longer name is
      // shared. Two sections with keys = transient get a destination each, while two in one file
      // with keys = transient-a get the same one, because the bare word is never entered in
      // keysMap here.
      const bool transient = keys.compare(0, TRANSIENT_KEYS_PREFIX.size(), TRANSIENT_KEYS_PREFIX) == 0;
      std::string sectionText;
      if (transient) {
        // Name and lines together are the lookup key, so any edit, even to an option unrelated to
        // keys, gives a different text and with it fresh keys. For a section "web" with port=8080
        // the text holds "web", then "port=8080", each ended by a newline.
        sectionText = name + "\n";
        for (const auto& [k, v] : section) sectionText += k + "=" + v.data() + "\n";
        localDestination = KeptTransientDestination(sectionText);
      }
      i2p::data::PrivateKeys k;
      if (localDestination) {
        localDestination->Reconfigure(params);
        if (keys != TRANSIENT_KEYS_PREFIX) keysMap[keys] = localDestination;
      } else {
        // keys that cannot be had would give the service another address: it does not start
        if (!LoadPrivateKeys(k, keys, sigType, cryptoType)) return;  // the loader said why
        // The same keys may already run, made from another file or by an earlier reading. That
        // destination is reused and given this section's options, so a reload does not create a
        // second one with the same address.
        localDestination = FindLocalDestination(k.GetPublic()->GetIdentHash());
        if (localDestination) {
          localDestination->Reconfigure(params);
        } else {
          // A matched destination is built around the section's destination name. Otherwise the
          // flag passed makes only a UDP client's destination public; the TCP client types get a
          // private one.
          localDestination = matchTunnels ? CreateNewMatchedTunnelDestination(k, dest, &params)
                                          : CreateNewLocalDestination(k, type == TYPE_UDP_CLIENT, &params);
          if (keys != TRANSIENT_KEYS_PREFIX) keysMap[keys] = localDestination;
        }
        if (transient && localDestination) {
          // The map holds a weak pointer, so remembering a destination does not keep it alive. The
          // lock covers just this write, and the calls above that look up or create destinations
          // run without it.
          std::lock_guard<std::mutex> l(m_TunnelsMutex);
          m_TransientClientDestinations[sectionText] = localDestination;
        }
      }
    }
  }

  if (type == TYPE_WEBSOCKS) {
    LogPrint(eLogWarning, "Clients: I2P Client tunnel websocks is deprecated, not starting ", name, " tunnel");
    return;
  }

  if (type == TYPE_UDP_CLIENT) {
    // make_address takes only a literal address and throws on anything else, so a host name here
    // fails the section.
    const boost::asio::ip::udp::endpoint endpoint(boost::asio::ip::make_address(address), port);
    if (!localDestination) localDestination = GetSharedLocalDestination();
    const bool gzip = Optional<bool>(section, "gzip", true);
    const int datagramVersion = Optional<int>(section, "datagramversion", 3);
    auto tunnel = std::make_shared<I2PUDPClientTunnel>(name, dest, endpoint, localDestination, destinationPort,
                                                       gzip, datagramVersion);
    tunnel->SetMaxWindow(MaxWindow(section));
    const int keepAlive = NonNegative(section, "keepaliveinterval");
    if (keepAlive) {
      tunnel->SetKeepAliveInterval(uint32_t(keepAlive));
      LogPrint(eLogInfo, "Clients: UDP Client tunnel keep alive interval set to ", keepAlive);
    }
    RegisterUDPClientTunnel(endpoint, tunnel, numClientTunnels);
    return;
  }

  std::shared_ptr<TCPIPAcceptor> tunnel;
  if (type == TYPE_SOCKS) {
    const std::string outproxy = Optional<std::string>(section, "outproxy", "");
    tunnel = std::make_shared<i2p::proxy::SOCKSServer>(name, address, port, !outproxy.empty(), outproxy,
                                                       destinationPort, localDestination);
  } else if (type == TYPE_HTTP_PROXY) {
    const std::string outproxy = Optional<std::string>(section, "outproxy", "");
    const bool addressHelper = Optional<bool>(section, "addresshelper", true);
    const bool sendUserAgent = Optional<bool>(section, "senduseragent", false);
    tunnel = std::make_shared<i2p::proxy::HTTPProxy>(name, address, port, outproxy, addressHelper, sendUserAgent,
                                                     localDestination);
  } else {
    auto client = std::make_shared<I2PClientTunnel>(name, dest, address, port, localDestination, destinationPort);
    const int keepAlive = NonNegative(section, "keepaliveinterval");
    if (keepAlive) {
      client->SetKeepAliveInterval(uint32_t(keepAlive));
      LogPrint(eLogInfo, "Clients: I2P Client tunnel keep alive interval set to ", keepAlive);
    }
    tunnel = client;
  }
  // The table key comes from the tunnel built above, before it is started. All TCP client types
  // share one table, so a socks and a client section on the same address and port meet as one
  // entry.
  const auto endpoint = tunnel->GetLocalEndpoint();
  const int connectTimeout = NonNegative(section, "connecttimeout");
  if (connectTimeout) {
    tunnel->SetConnectTimeout(uint64_t(connectTimeout));
    LogPrint(eLogInfo, "Clients: I2P Client tunnel connect timeout set to ", connectTimeout);
  }
  // i2cp.newDestOnResume is read only when an idle time above zero is given; without one the key
  // has no effect.
  const int idleTime = NonNegative(section, "i2cp.closeIdleTime");
  if (idleTime) {
    tunnel->SetIdleCloseTime(uint64_t(idleTime));
    tunnel->SetNewDestOnResume(Optional<bool>(section, "i2cp.newDestOnResume", false));
  }
  RegisterClientTunnel(endpoint, tunnel, numClientTunnels);
}

std::shared_ptr<ClientDestination> ClientServices::KeptTransientDestination(const std::string& sectionText) {
  // The result is copied out so that the lock ends before FindLocalDestination is called, and the
  // tunnels mutex is not held while the registry is searched.
  std::shared_ptr<ClientDestination> kept;
  {
    std::lock_guard<std::mutex> l(m_TunnelsMutex);
    // Expired entries are dropped on each call. Every edited section leaves its old text behind as
    // a key, so the map would otherwise grow with each change.
    for (auto it = m_TransientClientDestinations.begin(); it != m_TransientClientDestinations.end();)
      if (it->second.expired())
        it = m_TransientClientDestinations.erase(it);
      else
        ++it;
    // lock gives null when the destination was destroyed since the sweep, and the section then
    // gets new keys as if nothing had been kept.
    auto it = m_TransientClientDestinations.find(sectionText);
    if (it != m_TransientClientDestinations.end()) kept = it->second.lock();
  }
  // only a destination that still runs: a stopped one gives the section new keys
  if (kept && FindLocalDestination(kept->GetIdentHash()) != kept) kept = nullptr;
  return kept;
}

void ClientServices::LoadServerSection(const std::string& name, const std::string& type, const Section& section,
                                       KeysMap& keysMap, int& numServerTunnels) {
  // Unlike a client section, a server section must name its keys; there is no transient default.
  const std::string host = Required<std::string>(section, "host");
  const uint16_t port = Required<uint16_t>(section, "port");
  const std::string keys = Required<std::string>(section, "keys");
  // Without inport the service is reached on the port it forwards to: port = 8080 alone gives 8080
  // for both. Any port from 0 to 65535 parses.
  const uint16_t inPort = Optional<uint16_t>(section, "inport", port);
  // whitelist is a second name for the same list and is read only when accesslist is missing or
  // empty; the two are never merged.
  std::string accessList = Optional<std::string>(section, "accesslist", "");
  if (accessList.empty()) accessList = Optional<std::string>(section, "whitelist", "");
  const bool gzip = Optional<bool>(section, "gzip", false);
  const uint16_t sigType = SignatureType(section);
  const uint16_t cryptoType = Optional<uint16_t>(section, "cryptotype", DEFAULT_CRYPTO_TYPE);
  const std::string address = Optional<std::string>(section, "address", "");
  // On by default, except when host is exactly "::1". An explicit value in the section overrides
  // either default.
  const bool uniqueLocal = Optional<bool>(section, "enableuniquelocal", host != "::1");
  const bool ssl = Optional<bool>(section, "ssl", false);
  i2p::util::Mapping params;
  ReadI2cpOptions(section, true, params);
  params.Insert(I2CP_PARAM_INBOUND_NICKNAME, name);
  // a list that does not parse fails the section before anything is made for it (its keys file)
  if (type != TYPE_UDP_SERVER && !accessList.empty()) {
    std::set<i2p::data::IdentHash> list;
    std::string bad;
    if (!I2PServerTunnel::ParseAccessList(accessList, list, bad)) {
      LogPrint(eLogError, "I2PTunnel: Server tunnel ", name, ": invalid access list entry \"", bad, "\"");
      throw std::invalid_argument("invalid access list \"" + accessList + "\"");
    }
  }

  std::shared_ptr<ClientDestination> localDestination;
  if (keys == SHARED_DESTINATION_KEYS) {
    localDestination = GetSharedLocalDestination();
  } else if (auto it = keysMap.find(keys); it != keysMap.end()) {
    localDestination = it->second;
    // A client section earlier in the file may have created this destination as private. A server
    // has to be reachable, so it is made public whoever made it first.
    localDestination->SetPublic(true);
  } else {
    i2p::data::PrivateKeys k;
    if (!LoadPrivateKeys(k, keys, sigType, cryptoType)) return;  // the loader said why
    // The running destination may come from another file or an earlier reading, so its public flag
    // is set here as well.
    localDestination = FindLocalDestination(k.GetPublic()->GetIdentHash());
    if (localDestination) {
      localDestination->SetPublic(true);
    } else {
      localDestination = CreateNewLocalDestination(k, true, &params);
      keysMap[keys] = localDestination;
    }
  }
  // Without a destination there is no ident hash to register under, so the section ends here
  // without a throw and so without a fatal report.
  if (!localDestination) return;
  const auto ident = localDestination->GetIdentHash();

  if (type == TYPE_UDP_SERVER) {
    // A UDP target must be a literal address, since make_address throws on a host name. The TCP
    // servers below are handed the host as text.
    const auto hostAddress = boost::asio::ip::make_address(host);
    const boost::asio::ip::udp::endpoint target(hostAddress, port);
    std::string bind = address;
    if (bind.empty()) bind = (hostAddress.is_v6() && !hostAddress.is_unspecified()) ? "::1" : "127.0.0.1";
    const auto bindAddress = boost::asio::ip::make_address(bind);
    auto tunnel = std::make_shared<I2PUDPServerTunnel>(name, localDestination, bindAddress, target, inPort, gzip);
    tunnel->SetMaxWindow(MaxWindow(section));
    if (!uniqueLocal) {
      LogPrint(eLogInfo, "Clients: Disabling loopback address mapping");
      tunnel->SetUniqueLocal(false);
    }
    RegisterUDPServerTunnel({ident, port}, tunnel, host, port, bind);
    return;
  }

  // UDP servers have returned by now, so the last branch below is reached only by the plain server
  // type.
  std::shared_ptr<I2PServerTunnel> tunnel;
  if (type == TYPE_HTTP) {
    const std::string hostOverride = Optional<std::string>(section, "hostoverride", "");
    const bool i2pHeaders = Optional<bool>(section, "i2pheaders", true);
    tunnel = std::make_shared<I2PServerTunnelHTTP>(name, host, port, localDestination, hostOverride, inPort, gzip,
                                                   i2pHeaders);
  } else if (type == TYPE_IRC) {
    const std::string webircPassword = Optional<std::string>(section, "webircpassword", "");
    tunnel = std::make_shared<I2PServerTunnelIRC>(name, host, port, localDestination, webircPassword, inPort, gzip);
  } else {
    tunnel = std::make_shared<I2PServerTunnel>(name, host, port, localDestination, inPort, gzip);
  }
  // The remaining settings go in before registration, because RegisterServerTunnel starts a new
  // tunnel at once.
  if (!address.empty()) tunnel->SetLocalAddress(address);
  if (!uniqueLocal) {
    LogPrint(eLogInfo, "Clients: Disabling loopback address mapping");
    tunnel->SetUniqueLocal(false);
  }
  if (ssl) tunnel->UseSSL(true);
  // a list that does not parse fails the section: the tunnel never runs open
  if (!accessList.empty() && !tunnel->SetAccessList(accessList))
    throw std::invalid_argument("invalid access list \"" + accessList + "\"");
  // The key uses the port on the destination, not the host's port, so one set of keys can serve
  // several tunnels, for example inport 80 and inport 443.
  RegisterServerTunnel({ident, inPort}, tunnel, numServerTunnels);
}

void ClientServices::LoadTorrentsSection(const std::string& name, const Section& section) {
  const std::string keys = Optional<std::string>(section, "keys", "transient");
  const std::string torrentsDir = Required<std::string>(section, "torrentsdir");
  const std::string trackers = Optional<std::string>(section, "trackers", "");
  const uint16_t sigType = SignatureType(section);
  const bool dht = Optional<bool>(section, "dht", true);
  // Three forms can reach the engine: a path from the section, an empty string when lasting keys
  // come without one, and a single zero byte for transient keys. The last is not empty and cannot
  // be a real path, so it stays distinct from the other two.
  std::string dhtFile = Optional<std::string>(section, "dhtfile", "");
  // transient keys: a nodes file would be of no use to the next run
  if (dhtFile.empty() && keys.rfind("transient", 0) == 0) dhtFile = std::string(1, '\0');
  const bool web = Optional<bool>(section, "web", true);
  Optional<uint16_t>(section, "rpcport", 0);
  i2p::util::Mapping params;
  ReadI2cpOptions(section, true, params);
  params.Insert(I2CP_PARAM_INBOUND_NICKNAME, name);

  i2p::data::PrivateKeys k;
  if (!LoadPrivateKeys(k, keys, sigType, DEFAULT_CRYPTO_TYPE)) return;  // the loader said why
  const auto ident = k.GetPublic()->GetIdentHash();
  {
    // This early check turns a duplicate away before a destination is looked up or created for it.
    // The lock is released in between, so the emplace further down decides again.
    std::lock_guard<std::mutex> l(m_TorrentsTunnelsMutex);
    if (m_TorrentsTunnels.count(ident)) {
      LogPrint(eLogError, "Clients: Failed to create torrents tunnel ", name, ". Duplicate keys ", keys);
      return;
    }
  }
  auto localDestination = FindLocalDestination(ident);
  if (!localDestination) localDestination = CreateNewLocalDestination(k, true, &params);
  if (!localDestination) return;
  auto engine = std::make_shared<i2p::torrents::TorrentsTunnel>(name, localDestination, torrentsDir, trackers, dht,
                                                                 dhtFile, web);
  {
    std::lock_guard<std::mutex> l(m_TorrentsTunnelsMutex);
    if (!m_TorrentsTunnels.emplace(ident, engine).second) {
      LogPrint(eLogError, "Clients: Failed to create torrents tunnel ", name, ". Duplicate keys ", keys);
      return;
    }
  }
  // The engine is already in the map while it starts, so a reader's copy may include it early. If
  // Start throws, the entry must go, or the next reading would refuse the same keys as duplicates.
  try {
    engine->Start();
  } catch (...) {
    std::lock_guard<std::mutex> l(m_TorrentsTunnelsMutex);
    m_TorrentsTunnels.erase(ident);
    throw;
  }
  // its control over JSON-RPC, when the section names a port
  RegisterTorrentsRpc(section, engine);
}

ClientServices::TorrentsTunnels ClientServices::GetTorrentsTunnels() const {
  std::lock_guard<std::mutex> l(m_TorrentsTunnelsMutex);
  return m_TorrentsTunnels;
}

void ClientServices::StopTorrentsTunnels() {
  // Swapping the map out lets every Stop run without the lock, and readers see no engines from
  // that moment on. An engine that a reader copied earlier stays alive until that copy is dropped.
  TorrentsTunnels engines;
  {
    std::lock_guard<std::mutex> l(m_TorrentsTunnelsMutex);
    engines.swap(m_TorrentsTunnels);
  }
  for (auto& [ident, engine] : engines) {
    LogPrint(eLogInfo, "Clients: Stopping torrents tunnel ", engine->GetName());
    engine->Stop();
  }
}

// ---------------------------------------------------------------------------------------
// Registration: a new service is started and kept; one whose key is taken meets the running
// service, which is kept (moved to the new destination when that changed) and marked.
// A service whose start throws is not kept, so the next reading tries it again.

void ClientServices::RegisterClientTunnel(const boost::asio::ip::tcp::endpoint& endpoint,
                                          std::shared_ptr<I2PService> tunnel, int& numClientTunnels) {
  // The new tunnel has been built but not started. When the endpoint is taken, it only supplies
  // its local destination for the comparison and is then dropped, and the counter does not move.
  auto existing = FindService(m_ClientTunnels, m_TunnelsMutex, endpoint);
  if (!existing) {
    StartAndKeep(m_ClientTunnels, m_TunnelsMutex, endpoint, tunnel);
    numClientTunnels++;
    return;
  }
  // Compares the pointers, not the ident hashes, so a destination that was recreated from the same
  // keys also counts as changed.
  if (existing->GetLocalDestination() != tunnel->GetLocalDestination()) {
    LogPrint(eLogInfo, "Clients: I2P client tunnel destination updated");
    MoveToDestination(m_ClientTunnels, m_TunnelsMutex, endpoint, existing, tunnel->GetLocalDestination());
  }
  // The mark shows that the configuration still names this tunnel; SweepTunnels(true) stops and
  // drops those without it.
  existing->SetUpdated(true);
  LogPrint(eLogInfo, "Clients: I2P client tunnel for endpoint ", Print(endpoint), " already exists");
}

void ClientServices::RegisterUDPClientTunnel(const boost::asio::ip::udp::endpoint& endpoint,
                                             std::shared_ptr<I2PUDPClientTunnel> tunnel, int& numClientTunnels) {
  auto existing = FindService(m_UDPClientTunnels, m_UDPTunnelsMutex, endpoint);
  if (!existing) {
    StartAndKeep(m_UDPClientTunnels, m_UDPTunnelsMutex, endpoint, tunnel);
    numClientTunnels++;
    return;
  }
  if (existing->GetLocalDestination() != tunnel->GetLocalDestination()) {
    // a UDP client tunnel is bound to its destination for life: the new one takes its place
    LogPrint(eLogInfo, "Clients: I2P UDP client tunnel destination updated");
    // The old tunnel stops first because both use the same local endpoint. It is erased before the
    // new one starts, so a failing start leaves no stopped tunnel under this key.
    existing->Stop();
    {
      std::lock_guard<std::mutex> l(m_UDPTunnelsMutex);
      m_UDPClientTunnels.erase(endpoint);
    }
    StartAndKeep(m_UDPClientTunnels, m_UDPTunnelsMutex, endpoint, tunnel);
    // The mark below must land on the tunnel now in the table. A replacement is not counted as a
    // new tunnel.
    existing = tunnel;
  }
  existing->SetUpdated(true);
  LogPrint(eLogError, "Clients: I2P Client forward for endpoint ", Print(endpoint), " already exists");
}

void ClientServices::RegisterServerTunnel(const ServerTunnelKey& key, std::shared_ptr<I2PService> tunnel,
                                          int& numServerTunnels) {
  auto existing = FindService(m_ServerTunnels, m_TunnelsMutex, key);
  if (!existing) {
    StartAndKeep(m_ServerTunnels, m_TunnelsMutex, key, tunnel);
    numServerTunnels++;
    return;
  }
  // The key contains the ident hash, so a different pointer here means another destination object
  // filed under the same hash, not another address.
  if (existing->GetLocalDestination() != tunnel->GetLocalDestination()) {
    LogPrint(eLogInfo, "Clients: I2P server tunnel destination updated");
    MoveToDestination(m_ServerTunnels, m_TunnelsMutex, key, existing, tunnel->GetLocalDestination());
  } else if (auto server = std::dynamic_pointer_cast<I2PServerTunnel>(existing)) {
    server->StartAccepting();
  }
  existing->SetUpdated(true);
  LogPrint(eLogInfo, "Clients: I2P server tunnel for destination/port ", B32Address(key.ident), "/", key.port,
           " already exists");
}

void ClientServices::RegisterUDPServerTunnel(const ServerTunnelKey& key, std::shared_ptr<I2PUDPServerTunnel> tunnel,
                                             const std::string& host, uint16_t port, const std::string& address) {
  // The lock is held from the lookup through Start, so the key cannot be taken in between. The
  // mutex is not recursive: nothing that Start runs on this thread may ask for the UDP maps.
  std::lock_guard<std::mutex> l(m_UDPTunnelsMutex);
  auto it = m_UDPServerTunnels.find(key);
  if (it == m_UDPServerTunnels.end()) {
    try {
      tunnel->Start();
    } catch (...) {
      tunnel->Stop();
      throw;
    }
    m_UDPServerTunnels.emplace(key, tunnel);
    LogPrint(eLogInfo, "Clients: I2P Server Forward created for UDP Endpoint ", host, ":", port, " bound on ",
             address, " for ", key.ident.ToBase32());
    return;
  }
  // No move to another destination is attempted here, unlike for the other three kinds: the
  // running tunnel is only marked as still configured.
  it->second->SetUpdated(true);
  LogPrint(eLogError, "Clients: I2P Server Forward for destination/port ", B32Address(key.ident), "/", port,
           " already exists");
}

// ---------------------------------------------------------------------------------------
// The files

void ClientServices::LoadTunnelsConfig() {
  // Both counters run across all files, so the totals logged at the end cover the whole reading.
  // On a reload they count only services newly started, not the ones kept.
  int numClientTunnels = 0, numServerTunnels = 0;
  std::string tunConf = i2p::config::GetOption<std::string>("tunconf");
  if (tunConf.empty()) tunConf = i2p::fs::JoinDataDir("tunnels.conf");
  // A missing main file is no error; the directory is read all the same.
  if (i2p::fs::Exists(tunConf)) {
    LogPrint(eLogDebug, "Clients: Tunnels config file: ", tunConf);
    LoadTunnelSections(tunConf, numClientTunnels, numServerTunnels);
  }
  std::string tunDir = i2p::config::GetOption<std::string>("tunnelsdir");
  if (tunDir.empty()) tunDir = i2p::fs::JoinDataDir("tunnels.d");
  std::vector<std::string> files;
  if (i2p::fs::Exists(tunDir) && i2p::fs::ListFiles(tunDir, files)) {
    // Order decides clashes: the section read first starts its service, and a later one with the
    // same endpoint finds that one running. The sort is by text, so "10-a.conf" is read before
    // "9-a.conf".
    std::sort(files.begin(), files.end());  // the same order on every reading
    for (const auto& f : files) {
      // The size test comes first because size() - 5 is unsigned and would wrap for a shorter
      // name. The ending is matched exactly, so "web.conf.bak" and "web.CONF" are both passed
      // over.
      if (f.size() < 5 || f.compare(f.size() - 5, 5, ".conf") != 0) continue;
      LogPrint(eLogDebug, "Clients: Tunnels extra config file: ", f);
      LoadTunnelSections(f, numClientTunnels, numServerTunnels);
    }
  }
  LogPrint(eLogInfo, "Clients: ", numClientTunnels, " I2P client tunnels created");
  LogPrint(eLogInfo, "Clients: ", numServerTunnels, " I2P server tunnels created");
}

}  // namespace client
}  // namespace i2p
