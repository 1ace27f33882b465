// Live: the address book across a local network of three routers with 1-hop tunnels. Router 2
// publishes a hosts file with nginx behind its server tunnel "pub", known to every router as
// parent.i2p (localnet.sh --host); router 1 subscribes to the tunnel's .b32.i2p URL. The
// subscription's fetch reaches nginx with the book's request head (its User-Agent and
// X-Accept-Encoding, no validators the first time), nginx answers with gzip, and the names
// arrive and resolve on router 1. Router 2's local.csv names sub.parent.i2p: router 1's first
// resolution of it fails, its datagram lookup to parent.i2p brings router 2's answer, and the
// name is in router 1's index after it stops. Names are resolved through router 1's SAM bridge
// (NAMING LOOKUP), which asks the book. A small Python server in front of nginx, where the
// tunnel points, checks the fetch's head byte for byte.
//
// The routers run at the real time scale: the first subscription fetch comes 180 s after the
// book starts, so the test takes about four minutes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LiveKeys.h"
#include "LiveNetwork.h"
#include "LiveNginx.h"
#include "LocalNet.h"

namespace {

using namespace std::chrono_literals;
using namespace zorv_live;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// One NAMING LOOKUP through a SAM bridge: its reply line, or "" when none came within 40 s.
class SamNaming {
 public:
  SamNaming(const std::string& dir, const std::string& hostPort) : m_Script(dir + "/sam_lookup.py") {
    const size_t colon = hostPort.rfind(':');
    m_Host = hostPort.substr(0, colon);
    m_Port = hostPort.substr(colon + 1);
    std::ofstream(m_Script) << "import socket, sys\n"
                               "try:\n"
                               "    s = socket.create_connection((sys.argv[1], int(sys.argv[2])), 10)\n"
                               "    s.settimeout(40)\n"
                               "    f = s.makefile('rb')\n"
                               "    s.sendall(b'HELLO VERSION MIN=3.0 MAX=3.3\\n')\n"
                               "    f.readline()\n"
                               "    s.sendall(b'NAMING LOOKUP NAME=' + sys.argv[3].encode() + b'\\n')\n"
                               "    sys.stdout.write(f.readline().decode())\n"
                               "except Exception:\n"
                               "    pass\n";
  }
  std::string Lookup(const std::string& name) const {
    return Trim(Shell("/usr/bin/python3 '" + m_Script + "' " + m_Host + " " + m_Port + " " + name));
  }
  static std::string Ok(const std::string& name, const std::string& base64) {
    return "NAMING REPLY RESULT=OK NAME=" + name + " VALUE=" + base64;
  }
  static std::string NotFound(const std::string& name) { return "NAMING REPLY RESULT=INVALID_KEY NAME=" + name; }

 private:
  std::string m_Script, m_Host, m_Port;
};

// "rI sam HOST:PORT" of localnet.sh's services.txt.
std::string SamAddress(const LocalNet& net, int i) {
  for (const auto& l : ReadLines(net.Dir() + "/services.txt")) {
    std::istringstream words(l);
    std::string router, service, hostPort;
    words >> router >> service >> hostPort;
    if (router == "r" + std::to_string(i) && service == "sam") return hostPort;
  }
  return "";
}

// A small Python server where the tunnel's target was: it keeps each connection's head
// (everything up to the blank line) byte for byte, one per line in Base64, in <dir>/heads.txt,
// and passes the connection on to nginx both ways.
class HeadRecorder {
 public:
  HeadRecorder(const std::string& dir, int port, int nginxPort) : m_Heads(dir + "/heads.txt") {
    std::filesystem::create_directories(dir);
    const std::string script = dir + "/recorder.py";
    std::ofstream(script) << "import base64, socket, sys, threading\n"
                             "port, to, heads = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]\n"
                             "lock = threading.Lock()\n"
                             "def pipe(a, b):\n"
                             "    try:\n"
                             "        while True:\n"
                             "            d = a.recv(65536)\n"
                             "            if not d: break\n"
                             "            b.sendall(d)\n"
                             "    except OSError: pass\n"
                             "    try: b.shutdown(socket.SHUT_WR)\n"
                             "    except OSError: pass\n"
                             "def serve(c):\n"
                             "    data = b''\n"
                             "    while b'\\r\\n\\r\\n' not in data:\n"
                             "        d = c.recv(65536)\n"
                             "        if not d: break\n"
                             "        data += d\n"
                             "    head = data.split(b'\\r\\n\\r\\n', 1)[0] + b'\\r\\n\\r\\n'\n"
                             "    with lock, open(heads, 'ab') as f:\n"
                             "        f.write(base64.b64encode(head) + b'\\n')\n"
                             "    n = socket.create_connection(('127.0.0.1', to))\n"
                             "    n.sendall(data)\n"
                             "    t = threading.Thread(target=pipe, args=(c, n), daemon=True)\n"
                             "    t.start()\n"
                             "    pipe(n, c)\n"
                             "    t.join(30)\n"
                             "    c.close(); n.close()\n"
                             "s = socket.socket()\n"
                             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                             "s.bind(('127.0.0.1', port))\n"
                             "s.listen(16)\n"
                             "while True:\n"
                             "    c, _ = s.accept()\n"
                             "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n";
    m_Process = std::make_unique<Background>(
        std::vector<std::string>{"/usr/bin/python3", script, std::to_string(port), std::to_string(nginxPort), m_Heads},
        dir + "/out.log");
  }

  // The heads seen so far, decoded.
  std::vector<std::string> Heads() const {
    std::vector<std::string> heads;
    for (const auto& l : ReadLines(m_Heads))
      heads.push_back(Shell("printf '%s' '" + l + "' | base64 -d"));
    return heads;
  }

 private:
  std::string m_Heads;
  std::unique_ptr<Background> m_Process;
};

bool FileHasLine(const std::string& path, const std::string& line) {
  for (const auto& l : ReadLines(path))
    if (l == line) return true;
  return false;
}

TEST(LocalNetAddressBook, SubscriptionAndDatagramLookupAcrossTheNetwork) {
  TimeBudget budget(265s);
  LocalNet net(3,
               {"--no-restart", "--tunnel-hops", "1", "--server-tunnel", "2:pub:{spare:1}", "--host",
                "parent.i2p:pub", "--set", "shareddest.inbound.length=1", "--set", "shareddest.outbound.length=1",
                "--set", "httpproxy.enabled=false", "--set", "socksproxy.enabled=false"},
               "book", false);
  // every request's head as the book sends it, and gzip for every type
  const std::string requests = net.Dir() + "/nginx/requests.log";
  Nginx nginx(net.Dir() + "/nginx", net.SparePort(0),
              "  log_format book '$request_uri $status \"$http_user_agent\" \"$http_x_accept_encoding\" "
              "\"$http_if_none_match\" \"$http_if_modified_since\" \"$sent_http_content_encoding\"';\n"
              "  access_log " +
                  requests +
                  " book;\n  gzip on;\n  gzip_types *;\n  gzip_min_length 1;\n  gzip_http_version 1.0;\n");
  ASSERT_TRUE(nginx.Ready());
  const HeadRecorder recorder(net.Dir() + "/recorder", net.SparePort(1), net.SparePort(0));

  // The server tunnel's keys come with the routers' first start, before the network runs:
  // router 1's subscription and router 2's local name are written then.
  const std::string keysFile = net.RouterDir(2) + "/pub.dat";
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(keysFile) && std::filesystem::file_size(keysFile) > 0; },
                        budget.Up(90s)))
      << net.Dir();
  const Keys pub = ReadKeys(keysFile);
  ASSERT_EQ(pub.hash52.size(), 52u) << pub.hash52;
  ASSERT_FALSE(pub.base64.empty());
  std::ofstream(net.RouterDir(1) + "/zorv.conf", std::ios::app)
      << "[addressbook]\nsubscriptions = http://" << pub.hash52 << ".b32.i2p/hosts.txt\n";
  std::filesystem::create_directories(net.RouterDir(2) + "/addressbook");
  std::ofstream(net.RouterDir(2) + "/addressbook/local.csv") << "sub.parent.i2p," << pub.hash52 << "\n";
  nginx.WriteFile("hosts.txt", "# the publisher's names\nfromsub.i2p=" + pub.base64 +
                                   "\nalso.fromsub.i2p=" + pub.base64 + "\n");

  ASSERT_TRUE(net.WaitReady(budget.Up(120s))) << net.Dir();
  const SamNaming sam(net.Dir(), SamAddress(net, 1));

  // The subscription's names are not known before its fetch; parent.i2p is, from hosts.txt.
  EXPECT_EQ(sam.Lookup("fromsub.i2p"), SamNaming::NotFound("fromsub.i2p")) << net.Dir();
  ASSERT_TRUE(WaitUntil([&] { return sam.Lookup("parent.i2p") == SamNaming::Ok("parent.i2p", pub.base64); },
                        budget.Up(30s)))
      << "router 1 does not know parent.i2p: " << net.Dir();

  // sub.parent.i2p: unknown at first (the book asks parent.i2p), then router 2's answer; a
  // question lost while parent.i2p's lease set was not yet found is asked again once it
  // expires (a minute)
  EXPECT_EQ(sam.Lookup("sub.parent.i2p"), SamNaming::NotFound("sub.parent.i2p"));
  EXPECT_FALSE(LogLinesWith(net.RouterDir(1), "SAM: Naming failed, unknown address sub.parent.i2p").empty())
      << "the first resolution was not the book's null: " << net.Dir();
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (sam.Lookup("sub.parent.i2p") == SamNaming::Ok("sub.parent.i2p", pub.base64)) return true;
        std::this_thread::sleep_for(2s);
        return false;
      },
      budget.Up(100s)))
      << "router 2's answer did not come: " << net.Dir();

  // The subscription's first fetch, 180 s after router 1's book started.
  std::string fetch;
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& l : ReadLines(requests))
          if (l.rfind("/hosts.txt ", 0) == 0) fetch = l;
        return !fetch.empty();
      },
      budget.Up(200s)))
      << "no subscription fetch reached nginx: " << net.Dir();
  if (!fetch.empty()) {
    EXPECT_EQ(fetch,
              "/hosts.txt 200 \"Wget/1.11.4\" \"x-i2p-gzip;q=1.0, identity;q=0.5, deflate;q=0, gzip;q=0, *;q=0\" "
              "\"-\" \"-\" \"gzip\"");
    // the head as it left the book, byte for byte (the recorder in front of nginx)
    const auto heads = recorder.Heads();
    ASSERT_FALSE(heads.empty()) << net.Dir();
    EXPECT_EQ(heads[0], "GET /hosts.txt HTTP/1.1\r\nHost: " + pub.hash52 +
                            ".b32.i2p\r\nUser-Agent: Wget/1.11.4\r\nAccept-Encoding: gzip\r\n"
                            "X-Accept-Encoding: x-i2p-gzip;q=1.0, identity;q=0.5, deflate;q=0, gzip;q=0, *;q=0\r\n"
                            "Connection: close\r\n\r\n");
    // the gzip body is imported: the names resolve
    EXPECT_TRUE(WaitUntil([&] { return sam.Lookup("fromsub.i2p") == SamNaming::Ok("fromsub.i2p", pub.base64); },
                          budget.Up(30s)))
        << net.Dir();
    EXPECT_EQ(sam.Lookup("also.fromsub.i2p"), SamNaming::Ok("also.fromsub.i2p", pub.base64));
  }

  // at stop the index holds the names of the subscription and of the lookup; the validators
  // of the fetch are kept for the next one
  net.Stop();
  const std::string index = net.RouterDir(1) + "/addressbook/addresses.csv";
  EXPECT_TRUE(FileHasLine(index, "sub.parent.i2p," + pub.hash52)) << index;
  if (!fetch.empty()) {
    EXPECT_TRUE(FileHasLine(index, "fromsub.i2p," + pub.hash52)) << index;
    const auto etag = ReadLines(net.RouterDir(1) + "/addressbook/etags/" + pub.hash52 + ".txt");
    EXPECT_FALSE(etag.empty() || etag[0].empty()) << "no validators saved for the subscription";
  }
}

}  // namespace
