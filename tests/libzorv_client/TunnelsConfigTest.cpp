// The tunnels configuration: small tunnels files and the services and log lines each gives,
// the destination options of a section and of the main-configuration groups, and the reload
// that keeps, moves and sweeps tunnels.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ClientContext.h"
#include "tunnels/EndToEndTestUtil.h"
#include "destination/DestinationTestUtil.h"
#include "torrent/TorrentsDHT.h"
#include "torrent/TorrentsRPCServer.h"
#include "torrent/TorrentsTunnel.h"
#include "tunnels/ClientTunnel.h"
#include "tunnels/ServerTunnel.h"
#include "tunnels/UDPTunnel.h"
#include "util/Config.h"
#include "util/FS.h"
#include "util/LogCapture.h"

namespace {

using i2p::client::ClientServices;
using i2p::data::IdentHash;

// Missing parent directories are made first, so cases can name files such as "tunnels.d/c.conf"
// directly. Binary mode matters because the same helper also writes raw private keys, whose bytes
// must not be changed.
void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// The text of a log line after its time, thread and level.
std::string Message(const std::string& line) {
  // Only the first separator is used, so a message that holds " - " itself stays whole. A line
  // with no separator is returned as it is.
  const size_t p = line.find(" - ");
  return p == std::string::npos ? line : line.substr(p + 3);
}

// A line that is the text exactly, or that begins with it when it ends in "*".
bool HasLine(const std::vector<std::string>& lines, const std::string& text) {
  // The star is a marker and not a pattern: it counts only as the last character and is cut off
  // before the comparison. "Clients: Can't read tunnel notip params: *" thus matches a line that
  // begins with the text before the star, which helps where the rest comes from a library. A
  // search for a prefix inside the line would be too weak, so the match must be at position 0.
  const bool prefix = !text.empty() && text.back() == '*';
  const std::string want = prefix ? text.substr(0, text.size() - 1) : text;
  for (const auto& l : lines) {
    const std::string m = Message(l);
    if (prefix ? m.rfind(want, 0) == 0 : m == want) return true;
  }
  return false;
}

std::string Replace(std::string text, const std::map<std::string, std::string>& vars) {
  // Each placeholder is replaced until none is left, so a text may use the same one many times.
  // The search starts again from the beginning after each replacement, which means that a value
  // must never contain its own placeholder or the loop would not end. Names that are not in the
  // map stay in the text unchanged.
  for (const auto& [k, v] : vars)
    for (size_t p; (p = text.find(k)) != std::string::npos;) text.replace(p, k.size(), v);
  return text;
}

bool Listening(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// Options for a manager on a data directory of its own: no proxies, the tunnels files in it.
void UseOptions(const std::vector<std::string>& extra = {}) {
  // A later call in the same test builds the whole table again, so options given earlier are
  // dropped and not merged. It has to come before Start or any read of the options, since those
  // take the committed values.
  i2p::config::BuildOptionTable();
  std::vector<std::string> args{"test", "--httpproxy.enabled=false", "--socksproxy.enabled=false",
                                "--sam.enabled=false"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers are taken only after the last argument has been added, because growing the vector
  // could move the strings. The vector owns the characters, so it has to live until the command
  // line has been read.
  for (auto& a : args) argv.push_back(a.data());
  i2p::config::ReadCommandLine(int(argv.size()), argv.data());
  i2p::config::CommitOptions();
}

// The members are public because the check functions in the case table receive the fixture by
// reference and read its ports and directory. The manager is not a member: each test makes its own
// after writing its files, since Start is what reads them.
class TunnelsConfigTest : public testing::Test {
 public:
  void SetUp() override {
    UseOptions();
    vars["{D}"] = dir.Path();
    vars["{F}"] = dir.Path() + "/tunnels.conf";
    // The ports are free at the moment of asking, and nothing reserves them afterwards. The UDP
    // sections use the same numbers, as UDP and TCP ports are separate.
    for (const char* p : {"{P1}", "{P2}", "{P3}", "{P4}"}) vars[p] = std::to_string(zorv_test::FreeTcpPort());
    // These keys exist only to give a well-formed address. No destination runs under them, so
    // client tunnels can listen but their streams never reach anyone.
    const auto remote = desttest::NewDestinationKeys();
    vars["{HASH}"] = remote.GetPublic()->GetIdentHash().ToBase32();
    vars["{B32}"] = vars["{HASH}"] + ".b32.i2p";
  }
  // An unknown placeholder gives an empty string, and the conversion then throws. A mistyped name
  // in a case therefore fails loudly instead of giving port 0.
  uint16_t Port(const char* name) { return uint16_t(std::stoi(vars[name])); }
  // This builds the exact endpoint under which a client tunnel is registered when its section
  // names no address.
  boost::asio::ip::tcp::endpoint Local(const char* name) {
    return {boost::asio::ip::make_address("127.0.0.1"), Port(name)};
  }
  boost::asio::ip::udp::endpoint LocalUdp(const char* name) {
    return {boost::asio::ip::make_address("127.0.0.1"), Port(name)};
  }

  desttest::Net net;
  desttest::ScopedDataDir dir;
  std::map<std::string, std::string> vars;
};

// ---------------------------------------------------------------------------------------
// Files, sections and their services

struct FileCase {
  const char* what;
  // A case may place several files, in subdirectories too. Placeholders in the text are filled in
  // just before it is written.
  std::vector<std::pair<std::string, std::string>> files;  // path in the data directory, text
  // These are the sizes of the four tunnel maps after Start. Torrent engines are kept in a map of
  // their own, so they are counted only in the check function.
  size_t clients, servers, udpClients, udpServers;
  std::vector<std::string> lines;   // exact log lines ("*" at the end: the beginning of one)
  // Unlike the expected lines, these are searched as plain substrings and without filling in
  // placeholders.
  std::vector<std::string> absent;  // texts no line holds
  // The check runs while the services are still up, so it can connect to ports and compare
  // destinations. It may be null when counts and log lines say enough.
  std::function<void(ClientServices&, TunnelsConfigTest&)> check;
};

TEST_F(TunnelsConfigTest, EachFileGivesItsServicesAndLogLines) {
  // The common part has no port, so each section adds its own, or leaves it out to test the
  // failure.
  const std::string client = "type=client\ndestination={B32}\n";
  const std::vector<FileCase> cases = {
      {"a duplicate section is read section by section, and the second meets the first",
       {{"tunnels.conf", "[web]\n" + client + "port={P1}\nkeys=shareddest\n[web]\n" + client + "port={P1}\n"}},
       1, 0, 0, 0,
       {"Clients: Can't read {F}: {F}(6): duplicate section name",
        "Clients: {F} read section by section, 2 section(s) accepted",
        // transient keys: a destination of its own, to which the running tunnel moves
        "Clients: I2P client tunnel destination updated",
        "Clients: I2P client tunnel for endpoint 127.0.0.1:{P1} already exists",
        "Clients: 1 I2P client tunnels created"},
       {},
       [](ClientServices& s, TunnelsConfigTest& t) {
         auto tunnel = s.GetClientTunnels().at(t.Local("{P1}"));
         EXPECT_NE(tunnel->GetLocalDestination(), s.GetSharedLocalDestination());
         EXPECT_TRUE(Listening(t.Port("{P1}")));
       }},
      {"a duplicate key skips its section only; a header of comments counts as a chunk",
       {{"tunnels.conf", "; tunnels\n[one]\n" + client + "port={P1}\n[two]\ntype=server\ntype=http\nhost=127.0.0.1\n"
                         "port=80\nkeys=transient\n[three]\n" + client + "port={P2}\n"}},
       2, 0, 0, 0,
       {"Clients: Can't read {F}: {F}(8): duplicate key name",
        "Clients: Skipped [two]: {F}(8): duplicate key name",
        "Clients: {F} read section by section, 3 section(s) accepted", "Clients: 2 I2P client tunnels created",
        "Clients: 0 I2P server tunnels created"},
       {}, nullptr},
      {"a chunk whose header line is broken is skipped under that line",
       {{"tunnels.conf", "[one]  ; first\n" + client + "port={P1}\n[two\n" + client + "port={P2}\n"}},
       1, 0, 0, 0,
       {"Clients: Can't read {F}: {F}(5): unmatched '['", "Clients: Skipped [two: {F}(5): unmatched '['",
        "Clients: {F} read section by section, 1 section(s) accepted"},
       {}, nullptr},
      {"a tunnel shape that is not a number fails its section, as other bad values do",
       {{"tunnels.conf", "[bad]\n" + client + "port={P1}\ninbound.length = banana\n[worse]\n" + client +
                         "port={P2}\noutbound.quantity=5x\n[ok]\n" + client + "port={P3}\ninbound.length=1\n"
                         "inbound.lengthVariance=-1\n"}},
       1, 0, 0, 0,
       {"Clients: Can't read tunnel bad params: Bad value \"banana\" of inbound.length",
        "Clients: Can't read tunnel worse params: Bad value \"5x\" of outbound.quantity",
        "Clients: 1 I2P client tunnels created"},
       {}, nullptr},
      {"a key line before the first section is an entry without a type",
       {{"tunnels.conf", "stray = 1\n[c]\n" + client + "port={P1}\n"}},
       1, 0, 0, 0,
       {"Clients: Can't read tunnel stray params: No such node (type)", "Clients: 1 I2P client tunnels created"},
       {}, nullptr},
      {"types are compared exactly",
       {{"tunnels.conf", "[a]\ntype=Client\ndestination={B32}\nport={P1}\n[b]\ntype=tcp\nport={P2}\n[empty]\n"}},
       0, 0, 0, 0,
       {"Clients: Unknown section type = Client of a in {F}", "Clients: Unknown section type = tcp of b in {F}",
        "Clients: 0 I2P client tunnels created"},
       {"empty"},
       [](ClientServices&, TunnelsConfigTest& t) { EXPECT_FALSE(Listening(t.Port("{P1}"))); }},
      {"websocks starts nothing but leaves its new destination in the registry",
       {{"tunnels.conf", "[ws]\ntype=websocks\nport={P1}\n"}},
       0, 0, 0, 0,
       {"Clients: I2P Client tunnel websocks is deprecated, not starting ws tunnel",
        "Clients: 0 I2P client tunnels created"},
       {},
       [](ClientServices& s, TunnelsConfigTest& t) {
         // The destination of a section is made before its type decides what to start. The count
         // is therefore 2 although no tunnel exists.
         EXPECT_EQ(s.GetLocalDestinations().size(), 2u);  // the shared one and the section's
         EXPECT_FALSE(Listening(t.Port("{P1}")));
       }},
      {"required keys missing or unusable fail their section only",
       {{"tunnels.conf", "[noport]\n" + client + "\n[bigport]\n" + client + "port=70000\n[word]\n" + client +
                         "port=80x\n[nohost]\ntype=server\nport=80\nkeys=transient\n[nokeys]\ntype=http\nhost=::1\n"
                         "port=80\n[nodest]\ntype=udpclient\nport={P2}\n[notip]\ntype=udpclient\ndestination={B32}\n"
                         "port={P2}\naddress=localhost\n[ok]\n" + client + "port={P1}\nsignaturetype=x\n"}},
       1, 0, 0, 0,
       {"Clients: Can't read tunnel noport params: No such node (port)",
        "Clients: Can't read tunnel bigport params: Bad value \"70000\" of port",
        "Clients: Can't read tunnel word params: Bad value \"80x\" of port",
        "Clients: Can't read tunnel nohost params: No such node (host)",
        "Clients: Can't read tunnel nokeys params: No such node (keys)",
        "Clients: Can't read tunnel nodest params: No such node (destination)",
        "Clients: Can't read tunnel notip params: *", "Clients: 1 I2P client tunnels created"},
       {}, nullptr},
      {"the window of UDP tunnels is clamped",
       {{"tunnels.conf", "[w100]\ntype=udpclient\ndestination={B32}\nport={P1}\nmaxwindow=100\n"
                         "[w10000]\ntype=udpclient\ndestination={B32}\nport={P2}\nmaxwindow=10000\n"
                         "[wnone]\ntype=udpclient\ndestination={B32}\nport={P3}\n"
                         "[wbad]\ntype=udpclient\ndestination={B32}\nport={P4}\nmaxwindow=-5\nkeepaliveinterval=7\n"}},
       0, 0, 4, 0,
       {"Clients: 4 I2P client tunnels created", "Clients: UDP Client tunnel keep alive interval set to 7"},
       {},
       [](ClientServices& s, TunnelsConfigTest& t) {
         // Both ends of the range are tried: 100 is raised to 500, and 10000 is lowered to 8192. A
         // missing value gives the default of 1000. So does -5, which is treated as unreadable and
         // not as a small number, or it would have become 500.
         auto udp = s.GetUDPClientTunnels();
         EXPECT_EQ(udp.at(t.LocalUdp("{P1}"))->GetMaxWindow(), 500u);
         EXPECT_EQ(udp.at(t.LocalUdp("{P2}"))->GetMaxWindow(), 8192u);
         EXPECT_EQ(udp.at(t.LocalUdp("{P3}"))->GetMaxWindow(), 1000u);
         EXPECT_EQ(udp.at(t.LocalUdp("{P4}"))->GetMaxWindow(), 1000u);
         // transient keys: a public destination of its own each
         EXPECT_NE(udp.at(t.LocalUdp("{P1}"))->GetLocalDestination(), udp.at(t.LocalUdp("{P2}"))->GetLocalDestination());
         // A section without keys gets a transient destination here, and for a UDP client that
         // destination is public. A client section with a keys file gets a private one, as a later
         // case shows.
         EXPECT_TRUE(udp.at(t.LocalUdp("{P1}"))->GetLocalDestination()->IsPublic());
       }},
      {"signature types above 11 give keys of type 7",
       {{"tunnels.conf", "[s12]\ntype=server\nhost=127.0.0.1\nport={P1}\nkeys=k12.dat\nsignaturetype=12\n"
                         "[s11]\ntype=server\nhost=127.0.0.1\nport={P2}\nkeys=k11.dat\nsignaturetype=11\n"
                         "cryptotype=4\n"}},
       0, 2, 0, 0,
       {"Clients: Can't open file {D}/k12.dat Creating new one with signature type 7 crypto type 0",
        "Clients: Can't open file {D}/k11.dat Creating new one with signature type 11 crypto type 4",
        "Clients: 2 I2P server tunnels created"},
       {},
       [](ClientServices& s, TunnelsConfigTest& t) {
         // The keys are new, so their hashes are not known beforehand and cannot be used for a
         // lookup. With no in-port given, the port in the server's map key is the section's own
         // port, so the tunnels are sorted by that.
         std::map<int, std::shared_ptr<i2p::client::ClientDestination>> byPort;
         for (auto& [key, tunnel] : s.GetServerTunnels()) byPort[key.port] = tunnel->GetLocalDestination();
         // The size is checked with ASSERT so that a missing tunnel ends the check here, before
         // the lookups below would throw.
         ASSERT_EQ(byPort.size(), 2u);
         // The section asked for 12 and the keys have 7, while 11 in the other section is the
         // highest value kept. The log line names the type really used, not the one asked for.
         EXPECT_EQ(byPort.at(t.Port("{P1}"))->GetIdentity()->GetSigningKeyType(), 7);
         EXPECT_EQ(byPort.at(t.Port("{P2}"))->GetIdentity()->GetSigningKeyType(), 11);
         EXPECT_EQ(byPort.at(t.Port("{P2}"))->GetIdentity()->GetCryptoKeyType(), 4);
         EXPECT_TRUE(byPort.at(t.Port("{P1}"))->IsPublic());
         EXPECT_EQ(byPort.at(t.Port("{P1}"))->GetNickname(), "s12");
       }},
      {"a UDP server on ::1 binds to ::1 without loopback mapping; on 127.0.0.1 to 127.0.0.1",
       {{"tunnels.conf", "[u6]\ntype=udpserver\nhost=::1\nport={P1}\nkeys=transient\n"
                         "[u4]\ntype=udpserver\nhost=127.0.0.1\nport={P2}\nkeys=transient\n"
                         "[uname]\ntype=udpserver\nhost=localhost\nport={P3}\nkeys=transient\n"}},
       0, 0, 0, 2,
       {"Clients: Disabling loopback address mapping",
        "Clients: I2P Server Forward created for UDP Endpoint ::1:{P1} bound on ::1 for *",
        "Clients: I2P Server Forward created for UDP Endpoint 127.0.0.1:{P2} bound on 127.0.0.1 for *",
        "Clients: Can't read tunnel uname params: *", "Clients: 0 I2P server tunnels created"},
       {},
       [](ClientServices& s, TunnelsConfigTest&) {
         // A set drops equal pointers, so two tunnels on one destination leave a single element.
         // Client sections behave the other way: each gets transient keys of its own. The section
         // with a host name adds nothing here, because a UDP server needs a numeric address.
         std::set<std::shared_ptr<i2p::client::ClientDestination>> dests;
         for (auto& [key, tunnel] : s.GetUDPServerTunnels()) dests.insert(tunnel->GetLocalDestination());
         EXPECT_EQ(dests.size(), 1u);  // server sections of one file share "transient" keys
       }},
      {"only *.conf files of the tunnels directory are read",
       {{"tunnels.d/a.conf.bak", "[a]\n" + client + "port={P1}\n"},
        {"tunnels.d/b.CONF", "[b]\n" + client + "port={P2}\n"},
        {"tunnels.d/c.conf", "[c]\n" + client + "port={P3}\n"}},
       1, 0, 0, 0,
       {"Clients: Tunnels extra config file: {D}/tunnels.d/c.conf", "Clients: 1 I2P client tunnels created"},
       {"a.conf.bak", "b.CONF"},
       [](ClientServices& s, TunnelsConfigTest& t) { EXPECT_TRUE(s.GetClientTunnels().count(t.Local("{P3}"))); }},
      {"an access list that does not parse fails its section; a good one is applied",
       {{"tunnels.conf", "[open]\ntype=server\nhost=127.0.0.1\nport={P1}\nkeys=transient\naccesslist=nothash\n"
                         "[closed]\ntype=server\nhost=127.0.0.1\nport={P2}\nkeys=transient\nwhitelist={HASH}\n"}},
       0, 1, 0, 0,
       {"Clients: Can't read tunnel open params: invalid access list \"nothash\"",
        "Clients: 1 I2P server tunnels created"},
       {},
       [](ClientServices& s, TunnelsConfigTest& t) {
         // The getter returns a new copy on each call, so one copy is kept and both the key and
         // the tunnel are taken from it.
         auto servers = s.GetServerTunnels();
         ASSERT_EQ(servers.size(), 1u);
         // The section that was left out is the one with the bad list. A tunnel started without
         // its list would let everyone in, so the whole section must fail.
         EXPECT_EQ(servers.begin()->first.port, t.Port("{P2}"));
         auto server = std::dynamic_pointer_cast<i2p::client::I2PServerTunnel>(servers.begin()->second);
         ASSERT_TRUE(server);
         EXPECT_TRUE(server->IsAccessListEnabled());
       }},
      {"keys files shared within a file; transient client keys never",
       {{"tunnels.conf", "[c1]\n" + client + "port={P1}\nkeys=same.dat\noutbound.nickname=other\n[c2]\n" + client +
                         "port={P2}\nkeys=same.dat\n[c3]\n" + client + "port={P3}\n[c4]\n" + client + "port={P4}\n"}},
       4, 0, 0, 0,
       {"Clients: 4 I2P client tunnels created"},
       {},
       [](ClientServices& s, TunnelsConfigTest& t) {
         // Sections c1 and c2 name the same file and so share a destination, while c3 and c4 name
         // none and get one each. The first section to use a file also sets the nickname, which is
         // why d1 carries c1.
         auto c = s.GetClientTunnels();
         auto d1 = c.at(t.Local("{P1}"))->GetLocalDestination();
         EXPECT_EQ(d1, c.at(t.Local("{P2}"))->GetLocalDestination());
         EXPECT_EQ(d1->GetNickname(), "c1");  // the section's name, not the key of the section
         EXPECT_FALSE(d1->IsPublic());
         EXPECT_NE(c.at(t.Local("{P3}"))->GetLocalDestination(), c.at(t.Local("{P4}"))->GetLocalDestination());
         EXPECT_NE(c.at(t.Local("{P3}"))->GetLocalDestination(), d1);
       }},
      {"server kinds, in-ports and the shared destination",
       {{"tunnels.conf", "[plain]\ntype=server\nhost=127.0.0.1\nport={P1}\nkeys=shareddest\n"
                         "[web]\ntype=http\nhost=127.0.0.1\nport={P2}\ninport=80\nkeys=shareddest\nhostoverride=x.i2p\n"
                         "[chat]\ntype=irc\nhost=127.0.0.1\nport={P3}\nkeys=shareddest\nwebircpassword=pw\n"
                         "enableuniquelocal=false\n"
                         "[again]\ntype=server\nhost=127.0.0.1\nport={P1}\nkeys=shareddest\n"}},
       0, 3, 0, 0,
       {"Clients: Disabling loopback address mapping", "Clients: 3 I2P server tunnels created",
        "Clients: I2P server tunnel for destination/port *"},
       {},
       [](ClientServices& s, TunnelsConfigTest& t) {
         // The hash of the shared destination is known, so each server can be looked up by its
         // full key of hash and port.
         auto shared = s.GetSharedLocalDestination();
         auto servers = s.GetServerTunnels();
         // The lookup throws when the key is absent. The web section is found under 80, its
         // in-port, and not under the local port {P2}. The section [again] repeats the key of
         // [plain], so it is refused and three servers remain from four sections.
         const auto at = [&](int port) { return servers.at({shared->GetIdentHash(), port}); };
         EXPECT_TRUE(std::dynamic_pointer_cast<i2p::client::I2PServerTunnelHTTP>(at(80)));
         EXPECT_TRUE(std::dynamic_pointer_cast<i2p::client::I2PServerTunnelIRC>(at(t.Port("{P3}"))));
         auto plain = std::dynamic_pointer_cast<i2p::client::I2PServerTunnel>(at(t.Port("{P1}")));
         ASSERT_TRUE(plain);
         // The plain server is checked for what it is not, because the HTTP kind would also pass
         // the cast to the base server type.
         EXPECT_FALSE(std::dynamic_pointer_cast<i2p::client::I2PServerTunnelHTTP>(plain));
         // The unique local address is on unless the section turns it off. [plain] does not
         // mention it and has it, while [chat] sets it to false.
         EXPECT_TRUE(plain->IsUniqueLocal());
         EXPECT_FALSE(std::dynamic_pointer_cast<i2p::client::I2PServerTunnel>(at(t.Port("{P3}")))->IsUniqueLocal());
         EXPECT_FALSE(shared->IsPublic());  // "shareddest" leaves its flag as it was
       }},
      {"options set on the client tunnel itself",
       {{"tunnels.conf", "[c]\n" + client + "port={P1}\nkeepaliveinterval=30\nconnecttimeout=5\n"
                         "i2cp.closeIdleTime=100\n"}},
       1, 0, 0, 0,
       {"Clients: I2P Client tunnel keep alive interval set to 30",
        "Clients: I2P Client tunnel connect timeout set to 5"},
       {},
       [](ClientServices& s, TunnelsConfigTest& t) {
         // Connect timeouts are taken as given, but the idle time has a floor: 100 in the section
         // becomes 30000. A smaller value would otherwise close tunnels almost at once.
         auto c = s.GetClientTunnels().at(t.Local("{P1}"));
         EXPECT_EQ(c->GetConnectTimeout(), 5u);
         EXPECT_EQ(c->GetIdleCloseTime(), 30000u);  // raised to the least idle time
       }},
      {"proxy sections make proxies; a torrents section a running engine",
       {{"tunnels.conf", "[s]\ntype=socks\nport={P1}\n[h]\ntype=httpproxy\nport={P2}\n"
                         "[t]\ntype=torrents\ntorrentsdir={D}/torrents\ntrackers=udp://{B32}:6969/a\n"
                         "rpcport={P3}\nrpcpath=transmission\n"
                         "[tbad]\ntype=torrents\n"}},
       2, 0, 0, 0,
       {"Clients: Can't read tunnel tbad params: No such node (torrentsdir)"},
       {"proxy s is not part of this build", "proxy h is not part of this build", "Duplicate keys"},
       [](ClientServices& s, TunnelsConfigTest& t) {
         // The proxies are registered among the client tunnels, which is why the case expects two
         // clients, and they take their names from their sections.
         EXPECT_TRUE(Listening(t.Port("{P1}")));
         EXPECT_TRUE(Listening(t.Port("{P2}")));
         EXPECT_EQ(s.GetClientTunnels().at(t.Local("{P1}"))->GetName(), "s");
         EXPECT_EQ(s.GetClientTunnels().at(t.Local("{P2}"))->GetName(), "h");
         // Engines are keyed by the hash of their destination, so there can be one engine for each
         // set of keys. The failed section [tbad] adds none.
         auto engines = s.GetTorrentsTunnels();
         ASSERT_EQ(engines.size(), 1u);
         auto& [ident, engine] = *engines.begin();
         EXPECT_EQ(engine->GetName(), "t");
         EXPECT_EQ(engine->GetLocalDestination()->GetIdentHash(), ident);
         EXPECT_EQ(engine->GetLocalDestination(), s.FindLocalDestination(ident));
         EXPECT_EQ(engine->GetTorrentsDirectory(), t.dir.Path() + "/torrents");
         EXPECT_EQ(engine->GetTrackers().size(), 1u);
         ASSERT_TRUE(engine->GetDHT());  // on by default; transient keys keep no nodes file
         // The name is a string holding one NUL character, which stands for no file. It is built
         // with an explicit length because a plain "\0" literal would turn into an empty string.
         EXPECT_EQ(engine->GetDHT()->GetNodesFileName(), std::string(1, '\0'));
         EXPECT_TRUE(engine->IsWebEnabled());
         // its rpcport gives it a JSON-RPC server, started with the services, under its path
         auto servers = s.GetTorrentsRPCServers();
         ASSERT_EQ(servers.size(), 1u);
         EXPECT_EQ(servers[0]->GetPort(), t.Port("{P3}"));
         EXPECT_TRUE(Listening(t.Port("{P3}")));
         // The path is asked for by engine, since one RPC server can be told apart from its
         // engines only that way. The section gives "transmission" without slashes, and the result
         // is "/transmission/rpc".
         const auto [endpoint, path] = servers[0]->GetTunnelPath(engine.get());
         EXPECT_EQ(endpoint.port(), t.Port("{P3}"));
         EXPECT_EQ(path, "/transmission/rpc");
       }},
      {"two torrents sections of one keys file: the second is dropped",
       {{"tunnels.conf", "[t1]\ntype=torrents\ntorrentsdir={D}/a\nkeys=tk.dat\ndht=false\nweb=false\n"
                         "[t2]\ntype=torrents\ntorrentsdir={D}/b\nkeys=tk.dat\n"}},
       0, 0, 0, 0,
       {"Clients: Failed to create torrents tunnel t2. Duplicate keys tk.dat"},
       {},
       [](ClientServices& s, TunnelsConfigTest& t) {
         // Both sections lead to the same keys and so to the same map key, and the engine that
         // came first keeps it. The name t1 and its switched-off options prove that the second
         // section did not change or replace it.
         auto engines = s.GetTorrentsTunnels();
         ASSERT_EQ(engines.size(), 1u);
         auto engine = engines.begin()->second;
         EXPECT_EQ(engine->GetName(), "t1");
         EXPECT_FALSE(engine->GetDHT());
         EXPECT_FALSE(engine->IsWebEnabled());
         // The first section created the keys file. The second one was dropped because the
         // resulting destination was already in use by an engine, not because the file could not
         // be read.
         EXPECT_TRUE(std::filesystem::exists(t.dir.Path() + "/tk.dat"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The files of the previous case are removed, so each case sees only its own configuration.
    // Keys files stay in the directory, and the cases therefore use different names for them.
    std::filesystem::remove_all(dir.Path() + "/tunnels.d");
    std::filesystem::remove(dir.Path() + "/tunnels.conf");
    for (const auto& [name, text] : c.files) WriteText(dir.Path() + "/" + name, Replace(text, vars));
    std::vector<std::string> lines;
    // A new manager for each case leaves no tunnels or destinations from the one before. It is
    // made after the files are in place but would read them only at Start.
    auto services = std::make_unique<ClientServices>();
    {
      LogCapture log("debug");
      services->Start();
      // The capture ends before the checks run. Connections made by the check functions therefore
      // add no lines that could satisfy or break the expectations.
      lines = log.StopAndRead();
    }
    EXPECT_EQ(services->GetClientTunnels().size(), c.clients);
    EXPECT_EQ(services->GetServerTunnels().size(), c.servers);
    EXPECT_EQ(services->GetUDPClientTunnels().size(), c.udpClients);
    EXPECT_EQ(services->GetUDPServerTunnels().size(), c.udpServers);
    for (const auto& l : c.lines) EXPECT_TRUE(HasLine(lines, Replace(l, vars))) << Replace(l, vars);
    for (const auto& a : c.absent) EXPECT_EQ(LogCapture::Count(lines, a), 0u) << a;
    // This has to come before Stop, since Stop closes the ports and empties the maps that the
    // check looks at.
    if (c.check) c.check(*services, *this);
    services->Stop();
  }
}

TEST_F(TunnelsConfigTest, ASectionThatFailsReachesTheFatalReport) {
  WriteText(dir.Path() + "/tunnels.conf", "[bad]\ntype=client\nport=1\n");
  ClientServices services;
  std::vector<std::string> reports;
  // The handler is set before Start, because the report is made while Start reads the sections. It
  // refers to the local list, which is complete once Start has returned.
  services.SetFatalErrorHandler([&](const std::string& text) { reports.push_back(text); });
  services.Start();
  ASSERT_EQ(reports.size(), 1u);
  // The report has its own wording and differs from the log line for the same failure. It names
  // the section and the missing key, and the section fails before port 1 is ever used.
  EXPECT_EQ(reports[0], "Unable to start tunnel bad: No such node (destination)");
  services.Stop();
}

// A keys file that is there but cannot be read is an error for its service alone: the
// section starts nothing (not even on another destination), the reason is logged once, and
// nothing is written in the file's place.
TEST_F(TunnelsConfigTest, AnUnreadableKeysFileKeepsItsServiceFromStarting) {
  // A directory under the name of the keys file is an easy way to get a path that exists but
  // cannot be read, even for a privileged user.
  std::filesystem::create_directory(dir.Path() + "/keys-dir");
  WriteText(dir.Path() + "/tunnels.conf",
            Replace("[c]\ntype=client\ndestination={B32}\nport={P1}\nkeys=keys-dir\n"
                    "[u]\ntype=udpclient\ndestination={B32}\nport={P2}\nkeys=keys-dir\n"
                    "[s]\ntype=server\nhost=127.0.0.1\nport={P3}\nkeys=keys-dir\n"
                    "[ok]\ntype=client\ndestination={B32}\nport={P4}\n",
                    vars));
  std::vector<std::string> lines;
  ClientServices services;
  {
    LogCapture log("debug");
    services.Start();
    lines = log.StopAndRead();
  }
  // Only [ok] runs, and it comes last in the file. The three failures before it must not end the
  // reading of the sections.
  EXPECT_EQ(services.GetClientTunnels().size(), 1u);
  EXPECT_TRUE(services.GetClientTunnels().count(Local("{P4}")));
  EXPECT_TRUE(services.GetUDPClientTunnels().empty());
  EXPECT_TRUE(services.GetServerTunnels().empty());
  // Each of the three sections tries the file for itself, so three lines in all mean one for each
  // and no repeated attempt within a section.
  EXPECT_EQ(LogCapture::Count(lines, "Clients: Can't read keyfile " + dir.Path() + "/keys-dir"), 3u);  // once each
  EXPECT_FALSE(Listening(Port("{P1}")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path() + "/keys-dir"));
  services.Stop();
}

TEST_F(TunnelsConfigTest, TheMainFileComesFromTheOptionAndTheDirectoryToo) {
  const std::string other = dir.Path() + "/elsewhere";
  // The main file is used under any name given by the option, here with the ending .ini. Files in
  // the tunnels directory still need the ending .conf.
  WriteText(other + "/main.ini", Replace("[m]\ntype=client\ndestination={B32}\nport={P1}\n", vars));
  WriteText(other + "/extra/x.conf", Replace("[x]\ntype=client\ndestination={B32}\nport={P2}\n", vars));
  // the files of the data directory are not read then
  WriteText(dir.Path() + "/tunnels.conf", Replace("[d]\ntype=client\ndestination={B32}\nport={P3}\n", vars));
  // The options are built again on top of nothing, replacing those from the fixture's setup. The
  // manager is started only after that.
  UseOptions({"--tunconf=" + other + "/main.ini", "--tunnelsdir=" + other + "/extra"});
  ClientServices services;
  services.Start();
  auto c = services.GetClientTunnels();
  // Two tunnels mean that the section [d] in the data directory was not read: both options replace
  // their default places and do not add to them.
  EXPECT_EQ(c.size(), 2u);
  EXPECT_TRUE(c.count(Local("{P1}")));
  EXPECT_TRUE(c.count(Local("{P2}")));
  services.Stop();
}

// ---------------------------------------------------------------------------------------
// Destination options

ClientServices::Section ParseSection(const std::string& text) {
  // The parser needs a section header to give a tree of the shape the manager passes around, so
  // one is put in front of the text. Keys such as "inbound.length" stay single names in it, as the
  // ini reader does not split them at the dots.
  boost::property_tree::ptree tree;
  std::istringstream s("[s]\n" + text);
  boost::property_tree::read_ini(s, tree);
  auto it = tree.find("s");
  // The ini reader drops a section that holds no keys. For the empty text of the default cases the
  // lookup thus finds nothing, and an empty section takes its place.
  return it == tree.not_found() ? ClientServices::Section() : it->second;
}

TEST_F(TunnelsConfigTest, SectionOptionsGiveDefaultsAndCopyOnlyWhatApplies) {
  struct Case {
    const char* what;
    std::string section;
    bool isServer;
    // The total number of entries catches keys that neither list names, such as an option copied
    // by mistake.
    size_t size;
    std::map<std::string, std::string> has;
    std::vector<std::string> lacks;
  };
  // The sizes follow from the 21 defaults. An empty encryption type removes one and leaves 20.
  // Auth type 1 adds itself and two dh keys for 24, type 2 itself and one psk key for 23, and type
  // 3 only itself for 22. The six optional keys give 27. Values are copied as text without a
  // check, so "x" for a latency goes through, while keys such as "explicitPeers2" are not taken
  // for ones they merely begin like.
  const std::vector<Case> cases = {
      {"client defaults", "", false, 21,
       {{"inbound.length", "3"}, {"outbound.quantity", "5"}, {"crypto.tagsToSend", "40"},
        {"i2p.streaming.answerPings", "0"}, {"i2cp.leaseSetEncType", "6,4,0"}, {"i2p.streaming.maxResends", "10"},
        {"i2p.streaming.maxOutboundSpeed", "1730000000"}, {"i2p.streaming.maxConcurrentStreams", "2048"},
        {"i2cp.leaseSetType", "3"}, {"i2p.streaming.initialAckDelay", "200"}},
       {"i2cp.leaseSetAuthType", "i2cp.leaseSetPrivKey", "explicitPeers", "outbound.nickname"}},
      {"server defaults", "", true, 21,
       {{"i2p.streaming.answerPings", "1"}, {"i2cp.leaseSetEncType", "6,4"}, {"i2p.streaming.profile", "1"}},
       {}},
      {"values as the section holds them", "inbound.length = 7\nlatency.max=x\noutbound.nickname=n\n", false, 21,
       {{"inbound.length", "7"}, {"latency.max", "x"}}, {"outbound.nickname"}},
      {"an empty encryption type leaves the key out", "i2cp.leaseSetEncType=\n", true, 20, {},
       {"i2cp.leaseSetEncType"}},
      {"auth type 1 copies the dh keys", "i2cp.leaseSetAuthType=1\ni2cp.leaseSetClient.dh.a=A\n"
       "i2cp.leaseSetClient.dh.b=B\ni2cp.leaseSetClient.psk.c=C\n", false, 24,
       {{"i2cp.leaseSetAuthType", "1"}, {"i2cp.leaseSetClient.dh.a", "A"}, {"i2cp.leaseSetClient.dh.b", "B"}},
       {"i2cp.leaseSetClient.psk.c"}},
      {"auth type 2 copies the psk keys", "i2cp.leaseSetAuthType=2\ni2cp.leaseSetClient.dh.a=A\n"
       "i2cp.leaseSetClient.psk.c=C\n", false, 23,
       {{"i2cp.leaseSetAuthType", "2"}, {"i2cp.leaseSetClient.psk.c", "C"}}, {"i2cp.leaseSetClient.dh.a"}},
      {"auth type 3 is copied alone", "i2cp.leaseSetAuthType=3\ni2cp.leaseSetClient.dh.a=A\n", false, 22,
       {{"i2cp.leaseSetAuthType", "3"}}, {"i2cp.leaseSetClient.dh.a"}},
      {"auth type 0 is not copied", "i2cp.leaseSetAuthType=0\ni2cp.leaseSetClient.dh.a=A\n", false, 21, {},
       {"i2cp.leaseSetAuthType", "i2cp.leaseSetClient.dh.a"}},
      {"optional keys when given", "explicitPeers=p\ntrustedRouters=r\ncrypto.ratchet.inboundTags=9\n"
       "inbound.randomKey=k\noutbound.randomKey=l\ni2cp.leaseSetPrivKey=z\nexplicitPeers2=no\n", true, 27,
       {{"explicitPeers", "p"}, {"trustedRouters", "r"}, {"crypto.ratchet.inboundTags", "9"},
        {"inbound.randomKey", "k"}, {"outbound.randomKey", "l"}, {"i2cp.leaseSetPrivKey", "z"}},
       {"explicitPeers2"}},
  };
  // Reading options needs no running services, so the manager is never started and one object
  // serves all the cases.
  ClientServices services;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new mapping for each case keeps keys of an earlier one from being counted again.
    i2p::util::Mapping params;
    services.ReadI2cpOptions(ParseSection(c.section), c.isServer, params);
    EXPECT_EQ(params.GetSize(), c.size);
    for (const auto& [k, v] : c.has) EXPECT_EQ(params.Get(k), v) << k;
    for (const auto& k : c.lacks) EXPECT_FALSE(params.Contains(k)) << k;
  }
}

TEST_F(TunnelsConfigTest, MainConfigurationGroupsGiveTheDeclaredKeysOnly) {
  // These twelve keys are expected for both proxies. The prefix of the group is cut from the
  // names, so "httpproxy.inbound.length" is read back as "inbound.length".
  const std::set<std::string> proxyKeys = {
      "inbound.length",   "inbound.quantity", "inbound.lengthVariance", "outbound.length",
      "outbound.quantity", "outbound.lengthVariance", "latency.min", "latency.max",
      "i2cp.leaseSetType", "i2cp.leaseSetEncType", "i2p.streaming.profile", "i2p.streaming.maxWindowSize"};
  auto withPrivKey = proxyKeys;
  // The private key option appears only when it has been given. Leaving it out otherwise keeps an
  // unset key from being passed on as if it were a value.
  withPrivKey.insert("i2cp.leaseSetPrivKey");
  // The shared destination has a shorter list of seven keys. Length variance, latency and window
  // size are not declared for it and so must not appear.
  const std::set<std::string> sharedKeys = {"inbound.length",    "inbound.quantity",     "outbound.length",
                                            "outbound.quantity", "i2cp.leaseSetType",    "i2cp.leaseSetEncType",
                                            "i2p.streaming.profile"};
  struct Case {
    std::vector<std::string> options;
    std::string prefix;
    std::set<std::string> keys;
    std::map<std::string, std::string> values;
  };
  const std::vector<Case> cases = {
      {{}, "httpproxy.", proxyKeys, {{"inbound.quantity", "5"}, {"i2cp.leaseSetEncType", "6,4,0"}}},
      {{}, "socksproxy.", proxyKeys, {{"i2p.streaming.maxWindowSize", "512"}}},
      {{}, "shareddest.", sharedKeys, {{"inbound.quantity", "3"}, {"i2p.streaming.profile", "2"}}},
      {{"--httpproxy.i2cp.leaseSetPrivKey=secret", "--httpproxy.inbound.length=1"}, "httpproxy.", withPrivKey,
       {{"i2cp.leaseSetPrivKey", "secret"}, {"inbound.length", "1"}}},
      {{"--shareddest.outbound.length=2"}, "shareddest.", sharedKeys, {{"outbound.length", "2"}}},
  };
  // The manager is made before any case sets its options. The values must therefore be read at the
  // call itself and not kept from construction.
  ClientServices services;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + (c.options.empty() ? "" : " " + c.options[0]));
    // The table is built again for every case, so an option given in one does not leak into the
    // next.
    UseOptions(c.options);
    i2p::util::Mapping params;
    services.ReadI2cpOptionsFromConfig(c.prefix, params);
    std::set<std::string> keys;
    for (const auto& [k, v] : params) keys.insert(k);
    // The whole sets are compared, so a missing key and an extra one both fail. Single lookups
    // would not notice an extra key.
    EXPECT_EQ(keys, c.keys);
    for (const auto& [k, v] : c.values) EXPECT_EQ(params.Get(k), v) << k;
  }
}

// ---------------------------------------------------------------------------------------
// Reload

TEST_F(TunnelsConfigTest, ReloadKeepsUnchangedTunnelsAndSweepsRemovedOnes) {
  const std::string file = dir.Path() + "/tunnels.conf";
  // These three sections stay the same through the reload. [keep] and [udp] name one keys file and
  // so share a destination, which has to survive as long as either of them uses it.
  const std::string keep = "[keep]\ntype=client\ndestination={B32}\nport={P1}\nkeys=keep.dat\n"
                           "[srv]\ntype=server\nhost=127.0.0.1\nport={P3}\nkeys=srv.dat\n"
                           "[udp]\ntype=udpclient\ndestination={B32}\nport={P4}\nkeys=keep.dat\n";
  WriteText(file, Replace(keep + "[gone]\ntype=client\ndestination={B32}\nport={P2}\nkeys=gone.dat\n", vars));
  ClientServices services;
  services.Start();
  auto before = services.GetClientTunnels();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(services.GetServerTunnels().size(), 1u);
  ASSERT_EQ(services.GetUDPClientTunnels().size(), 1u);
  // The test holds the old objects itself. A new tunnel could otherwise be given the address of a
  // freed one, and the comparison of pointers below would then prove nothing.
  const auto kept = before.at(Local("{P1}"));
  const auto server = services.GetServerTunnels().begin()->second;
  const auto udp = services.GetUDPClientTunnels().begin()->second;
  const auto oldShared = services.GetSharedLocalDestination();
  const auto goneDest = before.at(Local("{P2}"))->GetLocalDestination();
  before.clear();  // the removed tunnel is released with the manager's map
  ASSERT_TRUE(Listening(Port("{P2}")));

  WriteText(file, Replace(keep, vars));
  std::vector<std::string> lines;
  {
    LogCapture log("info");
    // The reload reads the file again and matches each section to what is running. A match is kept
    // and marked as still wanted, and what no section claims is swept afterwards.
    services.Reload();
    lines = log.StopAndRead();
  }
  const auto after = services.GetClientTunnels();
  ASSERT_EQ(after.size(), 1u);
  // Comparing pointers is stricter than comparing endpoints: a tunnel that was stopped and made
  // again would have lost its connections but would still be found under the same port.
  EXPECT_EQ(after.at(Local("{P1}")), kept);  // the same running tunnel
  EXPECT_EQ(services.GetServerTunnels().begin()->second, server);
  EXPECT_EQ(services.GetUDPClientTunnels().begin()->second, udp);
  EXPECT_TRUE(Listening(Port("{P1}")));
  EXPECT_FALSE(Listening(Port("{P2}")));  // the removed section's tunnel is stopped
  for (const auto& l : {"Clients: I2P client tunnel for endpoint 127.0.0.1:{P1} already exists",
                        "Clients: I2P Client forward for endpoint 127.0.0.1:{P4} already exists",
                        "Clients: I2P server tunnel for destination/port *", "Clients: 0 I2P client tunnels created"})
    EXPECT_TRUE(HasLine(lines, Replace(l, vars))) << l;
  // The keys files gave the same destinations as before, so no tunnel may be moved. A move would
  // be logged even if the tunnel object stayed the same.
  EXPECT_EQ(LogCapture::Count(lines, "destination updated"), 0u);
  // the old shared destination and the removed section's destination are used no more
  EXPECT_NE(services.GetSharedLocalDestination(), oldShared);
  // Each reload makes a new shared destination. No section here uses the old one, so it is removed
  // together with the destination of the removed section.
  EXPECT_FALSE(services.FindLocalDestination(oldShared->GetIdentHash()));
  EXPECT_FALSE(services.FindLocalDestination(goneDest->GetIdentHash()));
  EXPECT_TRUE(services.FindLocalDestination(services.GetSharedLocalDestination()->GetIdentHash()));
  // The destination of a kept tunnel must still be registered. The sweep goes by use, and the two
  // tunnels on keep.dat count as users.
  EXPECT_TRUE(services.FindLocalDestination(after.at(Local("{P1}"))->GetLocalDestination()->GetIdentHash()));

  // a second reload with nothing changed sweeps nothing
  services.Reload();
  EXPECT_EQ(services.GetClientTunnels().size(), 1u);
  EXPECT_EQ(services.GetServerTunnels().size(), 1u);
  EXPECT_EQ(services.GetUDPClientTunnels().size(), 1u);
  services.Stop();
}

TEST_F(TunnelsConfigTest, ReloadMovesATunnelWhoseDestinationChanged) {
  const std::string file = dir.Path() + "/tunnels.conf";
  // The text ends at the keys option, so the name of the file can be appended and is the only
  // thing that changes in this section.
  const std::string section = "[c]\ntype=client\ndestination={B32}\nport={P1}\nkeys=";
  WriteText(file, Replace(section + "first.dat\n[t]\ntype=client\ndestination={B32}\nport={P2}\n", vars));
  ClientServices services;
  services.Start();
  const auto tunnel = services.GetClientTunnels().at(Local("{P1}"));
  const auto first = tunnel->GetLocalDestination();
  const auto transient = services.GetClientTunnels().at(Local("{P2}"));
  const auto firstTransient = transient->GetLocalDestination();

  WriteText(file, Replace(section + "second.dat\n[t]\ntype=client\ndestination={B32}\nport={P2}\n", vars));
  std::vector<std::string> lines;
  {
    LogCapture log("info");
    services.Reload();
    lines = log.StopAndRead();
  }
  // The endpoint is the same, so the running tunnel is kept and only its destination is exchanged.
  // Local programs can go on using the port.
  EXPECT_EQ(services.GetClientTunnels().at(Local("{P1}")), tunnel);
  const auto second = tunnel->GetLocalDestination();
  EXPECT_NE(second, first);
  i2p::data::PrivateKeys keys;
  // The file is loaded again to learn its address on its own, which proves that the tunnel moved
  // to the keys of second.dat and not merely to some other destination.
  ASSERT_TRUE(services.LoadPrivateKeys(keys, "second.dat"));
  EXPECT_EQ(second->GetIdentHash(), keys.GetPublic()->GetIdentHash());
  // The move takes a use of the new destination and gives back the one on the old. The count of 0
  // is what lets the sweep remove the old destination in the same reload.
  EXPECT_EQ(second->GetUseCount(), 1);
  EXPECT_EQ(first->GetUseCount(), 0);
  EXPECT_FALSE(services.FindLocalDestination(first->GetIdentHash()));
  // the unchanged section with transient keys keeps its destination (and its streams)
  EXPECT_EQ(services.GetClientTunnels().at(Local("{P2}")), transient);
  EXPECT_EQ(transient->GetLocalDestination(), firstTransient);
  EXPECT_TRUE(services.FindLocalDestination(firstTransient->GetIdentHash()));
  // Exactly one update means that the tunnel with transient keys was not moved. New keys for it
  // would have broken its streams although its section did not change.
  EXPECT_EQ(LogCapture::Count(lines, "Clients: I2P client tunnel destination updated"), 1u);
  EXPECT_TRUE(Listening(Port("{P1}")));
  EXPECT_TRUE(Listening(Port("{P2}")));

  // a changed section with transient keys gets new ones, and its tunnel moves to them
  WriteText(file, Replace(section + "second.dat\n[t]\ntype=client\ndestination={B32}\nport={P2}\n"
                                    "inbound.quantity=2\n", vars));
  services.Reload();
  EXPECT_EQ(services.GetClientTunnels().at(Local("{P2}")), transient);
  EXPECT_NE(transient->GetLocalDestination(), firstTransient);
  // The changed option is part of what decides whether transient keys can be kept. With it the
  // section no longer counts as the same, and its former destination is left without users and
  // removed.
  EXPECT_FALSE(services.FindLocalDestination(firstTransient->GetIdentHash()));
  services.Stop();
}

// Three reloads of an unchanged file: the transient client destination stays the same one.
TEST_F(TunnelsConfigTest, ReloadsKeepATransientClientDestination) {
  const std::string file = dir.Path() + "/tunnels.conf";
  // One section names its keys "transient-t" and the other gives no keys at all. Both ways of
  // asking for transient keys must be remembered across reloads.
  WriteText(file, Replace("[t]\ntype=client\ndestination={B32}\nport={P1}\nkeys=transient-t\n"
                          "[u]\ntype=udpclient\ndestination={B32}\nport={P2}\n", vars));
  ClientServices services;
  services.Start();
  const auto tcp = services.GetClientTunnels().at(Local("{P1}"))->GetLocalDestination();
  ASSERT_EQ(services.GetUDPClientTunnels().size(), 1u);
  const auto udp = services.GetUDPClientTunnels().begin()->second->GetLocalDestination();
  ASSERT_NE(tcp, udp);
  // One reload would not be enough: what is remembered must also be passed on to the next round,
  // or the destination would change at the second reload.
  for (int i = 0; i < 3; i++) {
    services.Reload();
    EXPECT_EQ(services.GetClientTunnels().at(Local("{P1}"))->GetLocalDestination(), tcp) << i;
    EXPECT_EQ(services.GetUDPClientTunnels().begin()->second->GetLocalDestination(), udp) << i;
  }
  EXPECT_TRUE(services.FindLocalDestination(tcp->GetIdentHash()));
  services.Stop();
}

// A server section refused for its access list makes nothing: no keys file, no tunnel.
TEST_F(TunnelsConfigTest, ASectionRefusedForItsAccessListWritesNoKeysFile) {
  WriteText(dir.Path() + "/tunnels.conf",
            Replace("[open]\ntype=server\nhost=127.0.0.1\nport={P1}\nkeys=refused.dat\naccesslist=nothash\n", vars));
  ClientServices services;
  services.Start();
  EXPECT_TRUE(services.GetServerTunnels().empty());
  // The access list has to be read before the keys, because loading a missing keys file creates
  // it. In the other order a refused section would leave an unused file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/refused.dat"));
  services.Stop();
}

TEST_F(TunnelsConfigTest, TheOldSharedDestinationStaysWhileAServiceUsesIt) {
  ClientServices services;
  services.Start();
  const auto oldShared = services.GetSharedLocalDestination();
  {
    // A service counts as a user of its destination from construction to destruction, even though
    // this one is never added to the manager. That use alone keeps the old shared destination
    // through the reload.
    auto holder = std::make_shared<i2p::client::I2PService>(oldShared);  // a service bound to it
    services.Reload();
    EXPECT_TRUE(services.FindLocalDestination(oldShared->GetIdentHash()));
    EXPECT_NE(services.GetSharedLocalDestination(), oldShared);
  }
  // Releasing the holder removes nothing by itself. Unused destinations are collected only during
  // a reload, so a second one is needed to see it go.
  services.Reload();
  EXPECT_FALSE(services.FindLocalDestination(oldShared->GetIdentHash()));
  services.Stop();
}

TEST_F(TunnelsConfigTest, ASectionWhosePortWasTakenStartsAtTheNextReload) {
  const std::string file = dir.Path() + "/tunnels.conf";
  WriteText(file, Replace("[c]\ntype=client\ndestination={B32}\nport={P1}\nkeys=c.dat\n"
                          "[u]\ntype=udpclient\ndestination={B32}\nport={P2}\nkeys=c.dat\n", vars));
  // something else holds both ports
  boost::asio::io_context io;
  // Both objects open and bind their ports as they are constructed, so the ports are taken before
  // the manager tries them.
  auto tcp = std::make_unique<boost::asio::ip::tcp::acceptor>(io, Local("{P1}"));
  auto udp = std::make_unique<boost::asio::ip::udp::socket>(io, LocalUdp("{P2}"));
  ClientServices services;
  std::vector<std::string> lines;
  {
    LogCapture log("info");
    services.Start();
    lines = log.StopAndRead();
  }
  // the tunnel and the address that could not be bound
  EXPECT_TRUE(HasLine(lines, Replace("Clients: Can't read tunnel c params: Can't bind 127.0.0.1:{P1}: Address already in use", vars)));
  EXPECT_TRUE(HasLine(lines, Replace("Clients: Can't read tunnel u params: Can't bind 127.0.0.1:{P2}: Address already in use", vars)));
  // The reason given to the user must stop at the system's message. Library errors can add the
  // place in a header where they arose, and this count catches that.
  EXPECT_EQ(LogCapture::Count(lines, ".hpp"), 0u);
  EXPECT_TRUE(HasLine(lines, "Clients: 0 I2P client tunnels created"));
  EXPECT_TRUE(services.GetClientTunnels().empty());
  EXPECT_TRUE(services.GetUDPClientTunnels().empty());

  // The sockets close here and free the ports. The configuration file is not touched, so the
  // reload has nothing but the missing tunnels to act on.
  tcp.reset();
  udp.reset();
  {
    LogCapture log("info");
    services.Reload();
    lines = log.StopAndRead();
  }
  // The failed sections must not be remembered as unchanged and running. The count of client
  // tunnels takes in the UDP forward, hence 2.
  EXPECT_TRUE(HasLine(lines, "Clients: 2 I2P client tunnels created"));
  ASSERT_EQ(services.GetClientTunnels().size(), 1u);
  ASSERT_EQ(services.GetUDPClientTunnels().size(), 1u);
  EXPECT_TRUE(Listening(Port("{P1}")));
  // The connection helper works for TCP only, so the UDP tunnel is asked for its state instead.
  EXPECT_TRUE(services.GetUDPClientTunnels().begin()->second->IsRunning());
  services.Stop();
}

// Connections that keep coming while a tunnel stops and starts again (as a reload does, from
// another thread than the destination's loop that accepts): each stop forgets the resolved
// addresses while the loop may be taking one for a connection, and a connection accepted
// just as the listener closed must not leave a handler behind.
TEST_F(TunnelsConfigTest, ConnectionsWhileAClientTunnelStopsAndStartsAgain) {
  WriteText(dir.Path() + "/tunnels.conf", Replace("[c]\ntype=client\ndestination={B32}\nport={P1}\nkeys=c.dat\n", vars));
  ClientServices services;
  services.Start();
  ASSERT_EQ(services.GetClientTunnels().size(), 1u);
  auto tunnel = std::dynamic_pointer_cast<i2p::client::I2PClientTunnel>(services.GetClientTunnels().begin()->second);
  ASSERT_TRUE(tunnel);
  const uint16_t port = Port("{P1}");
  // The flag is read by both threads and the count is written by one while this thread reads it,
  // so both have to be atomic.
  std::atomic<bool> done{false};
  std::atomic<int> connected{0};
  // This thread connects and closes without a pause, so that some connection falls into the short
  // time in which the listener is closing. Attempts that find the port closed are not counted.
  std::thread clients([&] {
    while (!done)
      if (Listening(port)) connected++;
  });
  std::thread taker([&] {  // as the accepting loop does for each connection
    while (!done) tunnel->NextAddress();
  });
  // A handler that the loop was making as Stop ran may show for a moment; none stays (the
  // remote destination does not exist, so a handler left behind would wait for its stream).
  auto noHandler = [&] {
    // A handler gets up to 2000 steps of at least one millisecond to disappear, and the wait ends
    // as soon as none is left. The count is read once more at the end, so a late success still
    // passes.
    for (int ms = 0; ms < 2000 && tunnel->GetNumHandlers(); ms++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return tunnel->GetNumHandlers() == 0;
  };
  // At least 300 rounds run even when 50 connections are reached early. On a slow machine the
  // rounds go on until there are 50, and 3000 is the limit. Without the second condition the test
  // could pass with hardly any traffic.
  for (int i = 0; i < 3000 && (i < 300 || connected < 50); i++) {
    tunnel->Stop();
    if (!noHandler()) {
      ADD_FAILURE() << "a handler stayed after stop " << i;
      // The loop is left by a break and not by an ASSERT, because the two threads must be joined
      // on every path. Destroying a thread that can still be joined ends the process.
      break;
    }
    tunnel->Start();
    // The short pause gives the connecting thread a chance to reach the open port before the next
    // stop.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // The flag is set before the joins, since both threads run until they see it.
  done = true;
  clients.join();
  taker.join();
  EXPECT_GE(connected.load(), 50);
  // A last round without traffic checks that the tunnel is left usable: nothing remains after the
  // stop, and a new start listens on the same port.
  tunnel->Stop();
  EXPECT_TRUE(noHandler());
  tunnel->Start();
  EXPECT_TRUE(Listening(port));
  services.Stop();
}

// curl -> client tunnel -> server tunnel -> nginx, both tunnels made by the configuration on
// two in-process destinations whose keys files the sections name; the reload comes while a
// 100 MiB file is on its way.
TEST(TunnelsConfigReload, ADownloadThroughAnUnchangedTunnelCompletesAcrossTheReload) {
  NEED_PROGRAMS("nginx", "curl", "cmp");
  UseOptions();
  e2etest::TunnelNet net;
  e2etest::Nginx nginx;
  ASSERT_TRUE(nginx.Ready()) << nginx.ErrorLog();
  const std::string data = net.p.dir.Path();
  // The two running destinations have their keys written out as files, so that the sections can
  // name them. The manager will read the same identities from the files that are already at work
  // in this process.
  for (auto& [name, dest] : {std::pair{"client.dat", net.p.a}, std::pair{"server.dat", net.p.b}}) {
    const auto& keys = dest->GetPrivateKeys();
    std::vector<uint8_t> buf(keys.GetFullLen());
    buf.resize(keys.ToBuffer(buf.data(), buf.size()));
    WriteText(data + "/" + name, std::string(buf.begin(), buf.end()));
  }
  const uint16_t port = zorv_test::FreeTcpPort();
  WriteText(data + "/tunnels.conf",
            "[web]\ntype=server\nhost=127.0.0.1\nport=" + std::to_string(nginx.Port()) + "\nkeys=server.dat\n"
            "[browse]\ntype=client\nport=" + std::to_string(port) + "\ndestination=" + e2etest::TunnelNet::B32(net.p.b) +
            "\nkeys=client.dat\n");
  ClientServices services;
  // Both destinations are registered before Start. When a section loads its keys file, the manager
  // finds the hash in the registry and takes this destination, where it would otherwise make a
  // second one with a loop of its own.
  services.AddLocalDestination(net.p.a);
  services.AddLocalDestination(net.p.b);
  services.Start();
  const auto clients = services.GetClientTunnels();
  const auto servers = services.GetServerTunnels();
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_EQ(servers.size(), 1u);
  const auto client = clients.begin()->second;
  const auto server = servers.begin()->second;
  // If these failed, the tunnels would be on destinations that the test's network does not
  // connect, and the download would only run into its timeout.
  EXPECT_EQ(client->GetLocalDestination(), net.p.a);
  EXPECT_EQ(server->GetLocalDestination(), net.p.b);

  // This is 104,857,600 bytes, so the reload waits for 10,485,760 of them. Plenty is then still to
  // come after it.
  const size_t size = size_t(100) << 20;
  e2etest::MakeRandomFile(nginx.Www("100m"), size);
  e2etest::TempDir out("reload");
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  const auto begin = std::chrono::steady_clock::now();
  // The download runs as a separate command while this test keeps the network going. Its own limit
  // of 280 seconds is below the 290 given to the command, so curl gets to report a timeout by
  // itself.
  e2etest::AsyncCommand curl("curl -sS --max-time 280 -o " + (out / "100m") + " " + url + "/100m", 290);
  // the reload comes once a tenth of the file is through
  const auto received = [&] {
    // The output file does not exist until the first data arrive. The error code turns that into 0
    // bytes where the other form of the call would throw.
    std::error_code ec;
    const auto n = std::filesystem::file_size(out / "100m", ec);
    return ec ? 0 : size_t(n);
  };
  // The wait also ends when curl does, so a failed download does not use up the 200 seconds. The
  // next line then tells the two outcomes apart.
  ASSERT_TRUE(net.RunUntil([&] { return received() >= size / 10 || curl.Done(); }, std::chrono::seconds(200)));
  ASSERT_FALSE(curl.Done()) << "the download ended before the reload";
  services.Reload();
  // The same tunnel objects must be in place while the transfer is under way. A replaced tunnel
  // would have cut the stream.
  EXPECT_EQ(services.GetClientTunnels().begin()->second, client);
  EXPECT_EQ(services.GetServerTunnels().begin()->second, server);
  ASSERT_TRUE(net.RunUntil([&] { return curl.Done(); }, std::chrono::seconds(290)));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ASSERT_EQ(curl.Status(), 0) << nginx.ErrorLog();
  // The size shows that nothing was cut off, and the byte comparison after it that nothing was
  // lost, repeated or mixed up in the middle.
  EXPECT_EQ(received(), size);
  EXPECT_EQ(zorv_test::RunCommand("cmp -s " + nginx.Www("100m") + " " + (out / "100m")), 0);
  // The rate is in units of a million bytes: the file is about 104.9 MB, so 10 seconds would print
  // about 10.5 MB/s.
  std::cout << "100 MiB across the reload in " << seconds << " s (" << double(size) / 1e6 / seconds << " MB/s)\n";

  // the kept server tunnel accepts new streams after the reload
  e2etest::MakeRandomFile(nginx.Www("1m"), 1 << 20);
  // The first transfer only proves that an existing stream survived. A second request needs a new
  // stream through both tunnels, and so tests that the server still accepts.
  EXPECT_EQ(net.Run("curl -sS --max-time 60 -o " + (out / "1m") + " " + url + "/1m", 70), 0);
  EXPECT_EQ(zorv_test::RunCommand("cmp -s " + nginx.Www("1m") + " " + (out / "1m")), 0);

  // the tunnels' loop is the test's: the manager stops them on a stopped loop
  net.p.net.io.stop();
  services.Stop();
}

}  // namespace
