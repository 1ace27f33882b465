#include "Daemon.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <limits>
#include <regex>
#include <string_view>
#include <thread>
#include <vector>

#include "ClientContext.h"
#include "util/Config.h"
#include "crypto/Crypto.h"
#include "util/FS.h"
#include "garlic/Garlic.h"
#include "HTTPServer.h"
#include "I18N.h"
#include "i2np/I2NPDispatch.h"
#include "I2PControl.h"
#include "data/Identity.h"
#include "util/Log.h"
#include "netdb/NetDb.h"
#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "UPnP.h"
#include "util/Version.h"

namespace i2p {
namespace util {

struct Daemon_Singleton_Private {
  // Destroyed in reverse order: the time sync, the port mapper, the control service, the
  // web console.
  std::unique_ptr<i2p::http::HTTPServer> httpServer;
  std::unique_ptr<i2p::client::I2PControlService> i2pControlService;
  std::unique_ptr<i2p::transport::UPnP> portMapper;
  std::unique_ptr<i2p::util::NTPTimeSync> timeSync;
};

Daemon_Singleton::Daemon_Singleton() : d(std::make_unique<Daemon_Singleton_Private>()) {}
Daemon_Singleton::~Daemon_Singleton() = default;

namespace {

// One snapshot of the router's own transport addresses, as the port mapper needs them.
std::vector<i2p::transport::UPnP::Address> RouterAddressesForUPnP() {
  std::vector<i2p::transport::UPnP::Address> out;
  if (auto addresses = i2p::context.GetRouterInfo().GetAddresses())
    for (const auto& a : *addresses)
      if (a) out.push_back({a->IsNTCP2(), a->host.is_v6(), uint16_t(a->port)});
  return out;
}

// The outermost directory this start created for the data directory (with the parents it
// lacked), empty when the data directory was there before: a start that fails removes it.
std::filesystem::path g_NewDataDir;

// Remembers what creating the data directory will add: the directory, and for the default
// one the parents it lacks (a configured one is made only where its parent exists).
void NoteNewDataDir(const std::string& dataDir, bool isDefault) {
  std::error_code ec;
  g_NewDataDir.clear();
  for (std::filesystem::path p = std::filesystem::absolute(dataDir, ec); !ec && !p.empty();) {
    if (std::filesystem::exists(p, ec) || ec) break;
    g_NewDataDir = p;
    if (!isDefault || p == p.parent_path()) break;
    p = p.parent_path();
  }
}

[[noreturn]] void ConfigurationError(const std::string& text) {
  LogPrint(eLogCritical, "Daemon: ", text);
  std::cerr << "zorv: " << text << std::endl;
  FlushLog();
  RemoveNewDataDir();
  std::exit(EXIT_FAILURE);
}

// The main configuration file: --conf, or zorv.conf of the data directory when there is one;
// its options are final afterwards. A bad line ends the process (exit code 1).
std::string ReadMainConfig(std::string config) {
  if (config.empty()) {
    config = i2p::fs::JoinDataDir("zorv.conf");
    if (!i2p::fs::Exists(config)) config.clear();
  }
  i2p::config::ReadConfigFile(config);
  i2p::config::CommitOptions();
  return config;
}

// The lock of the data directory, held from before anything in it is read or written until
// the process ends (a forked daemon inherits it). Refuses a second router on the directory,
// wherever its pid file is.
void LockDataDir() {
  const std::string path = i2p::fs::JoinDataDir(kDataDirLockFile);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    ConfigurationError("Could not open the lock file " + path + ": " + std::strerror(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    // the directory is the other router's, even when both found it missing
    g_NewDataDir.clear();
    if (err == EWOULDBLOCK)
      ConfigurationError("Data directory " + i2p::fs::GetDataDirectory() + " is in use by another router (" + path +
                         " is locked)");
    ConfigurationError("Could not lock " + path + ": " + std::strerror(err));
  }
  // the descriptor stays open, and the lock held, until the process exits
}

// Addresses the router and its transports parse from the options: a text that is not an IP
// literal is a configuration error rather than a failure deep inside a component.
void CheckAddressOptions() {
  for (const char* key : {"host", "address4", "address6", "ntcp2.addressv6", "meshnets.yggaddress"}) {
    std::string text;
    i2p::config::QueryOption(key, text);
    if (text.empty()) continue;
    boost::system::error_code ec;
    boost::asio::ip::make_address(text, ec);
    if (ec) ConfigurationError("Invalid address in option " + std::string(key) + ": " + i2p::config::QuoteForError(text));
  }
}

void SetupLogging(bool isDaemon) {
  std::string logs, logfile, loglevel;
  bool logclftime = false;
  i2p::config::QueryOption("log", logs);
  i2p::config::QueryOption("logfile", logfile);
  i2p::config::QueryOption("loglevel", loglevel);
  i2p::config::QueryOption("logclftime", logclftime);
  auto& writer = i2p::log::GetLogWriter();
  if (logclftime) writer.SetTimeFormat("[%d/%b/%Y:%H:%M:%S %z]");
  if (isDaemon && (logs.empty() || logs == "stdout")) logs = "file";
  writer.SetLogLevelByName(loglevel);
  if (logs == "file") {
    if (logfile.empty()) logfile = i2p::fs::JoinDataDir("zorv.log");
    LogPrint(eLogInfo, "Log: Sending messages to ", logfile);
    writer.UseFile(logfile);
  } else if (logs == "syslog") {
    LogPrint(eLogInfo, "Log: Sending messages to syslog");
    writer.UseSyslog("zorv", LOG_DAEMON);
  }
}

void SetupTrust() {
  bool trust = false;
  i2p::config::QueryOption("trust.enabled", trust);
  if (!trust) return;
  LogPrint(eLogInfo, "Daemon: Explicit trust enabled");
  std::string fam;
  i2p::config::QueryOption("trust.family", fam);
  if (!fam.empty()) {
    std::vector<std::string_view> families;
    std::string_view rest(fam);
    for (;;) {
      const size_t comma = rest.find(',');
      families.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    i2p::transport::transports.RestrictRoutesToFamilies(families);
  }
  std::string routers;
  i2p::config::QueryOption("trust.routers", routers);
  if (!routers.empty()) {
    auto idents = i2p::data::ParseIdentHashList(routers);
    LogPrint(eLogInfo, "Daemon: Setting restricted routes to use ", idents.size(), " trusted routers");
    i2p::transport::transports.RestrictRoutesToRouters(idents);
  }
  // Restricted routing that ended up with nothing to restrict to would connect to anyone.
  if (!i2p::transport::transports.RoutesRestricted()) {
    LogPrint(eLogError, "Daemon: No trusted routers of families specified");
    ConfigurationError("No trusted routers of families specified");
  }
  bool hidden = false;
  i2p::config::QueryOption("trust.hidden", hidden);
  if (hidden) {
    LogPrint(eLogInfo, "Daemon: Hidden mode enabled");
    i2p::context.SetHiddenMode(true);
  }
}

}  // namespace

void RemoveNewDataDir() {
  if (g_NewDataDir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_NewDataDir, ec);
  if (ec) std::cerr << "zorv: Could not remove " << g_NewDataDir.string() << ": " << ec.message() << std::endl;
  g_NewDataDir.clear();
}

void FlushLog() {
  auto& writer = i2p::log::GetLogWriter();
  writer.Start();  // does nothing when it runs already
  writer.Stop();
}

void ApplyBandwidthOption(const std::string& bandwidth, bool floodfill, unsigned hardwareThreads) {
  constexpr int64_t kMaxLimit = std::numeric_limits<int32_t>::max();
  auto unexpected = [&bandwidth] {
    LogPrint(eLogInfo, "Daemon: Unexpected bandwidth ", bandwidth, ". Set to class L");
    i2p::context.SetBandwidthCap('L');
  };
  // Decimal digits to a number, or -1 when it does not fit the 32-bit limit.
  auto parse = [](const std::string& digits) -> int64_t {
    int64_t v = 0;
    for (char c : digits) {
      v = v * 10 + (c - '0');
      if (v > kMaxLimit) return -1;
    }
    return v;
  };
  if (bandwidth.empty()) {
    char letter;
    if (floodfill) {
      LogPrint(eLogInfo, "Daemon: Floodfill bandwidth set to class X");
      letter = 'X';
    } else if (hardwareThreads < 4) {
      LogPrint(eLogInfo, "Daemon: bandwidth set to class O");
      letter = 'O';
    } else {
      LogPrint(eLogInfo, "Daemon: bandwidth set to class P");
      letter = 'P';
    }
    i2p::context.SetBandwidthCap(letter);
    return;
  }
  if (bandwidth.size() == 1 && std::string_view("KLMNOPX").find(bandwidth[0]) != std::string_view::npos) {
    i2p::context.SetBandwidthCap(bandwidth[0]);
    LogPrint(eLogInfo, "Daemon: Bandwidth set to ", i2p::context.GetBandwidthLimit(), "KBps");
    return;
  }
  static const std::regex withUnit("(\\d+)(b|kb|mb|gb)");
  static const std::regex plain("^\\d+$");
  std::smatch m;
  if (std::regex_match(bandwidth, m, withUnit)) {
    const int64_t n = parse(m[1].str());
    const std::string unit = m[2].str();
    int64_t v = -1;
    if (n >= 0) {
      if (unit == "b")
        v = n / 1000;
      else if (unit == "kb")
        v = n;
      else if (unit == "mb")
        v = n * 1000;
      else
        v = n * 1000000;
    }
    if (v < 0 || v > kMaxLimit)
      unexpected();
    else
      i2p::context.SetBandwidth(static_cast<int>(v));
    return;
  }
  if (std::regex_match(bandwidth, plain)) {
    const int64_t v = parse(bandwidth);
    if (v < 1) {
      unexpected();
      return;
    }
    i2p::context.SetBandwidth(static_cast<int>(v));
    LogPrint(eLogInfo, "Daemon: Bandwidth set to ", i2p::context.GetBandwidthLimit(), " KBps");
  }
}

bool Daemon_Singleton::Init(int argc, char* argv[]) {
  i2p::config::BuildOptionTable();
  i2p::config::ReadCommandLine(argc, argv);

  std::string config, datadir;
  bool service = false;
  i2p::config::QueryOption("conf", config);
  i2p::config::QueryOption("datadir", datadir);
  i2p::config::QueryOption("service", service);
  i2p::fs::LocateDataDir(datadir, service);
  // A data directory that is not there yet holds no configuration file: the one named with
  // --conf is read before the directory is made, so that a bad line leaves nothing behind.
  NoteNewDataDir(i2p::fs::GetDataDirectory(), datadir.empty());
  const bool newDataDir = !g_NewDataDir.empty();
  if (newDataDir) config = ReadMainConfig(config);
  try {
    i2p::fs::CreateDataDir();
  } catch (const std::filesystem::filesystem_error& e) {
    ConfigurationError("Could not create data directory " + i2p::fs::GetDataDirectory() + ": " + e.code().message());
  }
  LockDataDir();
  try {
    i2p::fs::CreateDataDirs(&i2p::garlic::GarlicDestination::CleanUpTagsFiles);
  } catch (const std::filesystem::filesystem_error& e) {
    ConfigurationError("Could not create data directory " + i2p::fs::GetDataDirectory() + ": " + e.code().message());
  }

  if (!newDataDir) config = ReadMainConfig(config);

  i2p::config::QueryOption("daemon", isDaemon);

  std::string certsdir;
  i2p::config::QueryOption("certsdir", certsdir);
  i2p::fs::SetCertificatesDirectory(certsdir);

  SetupLogging(isDaemon);

  LogPrint(eLogNone, "zorv v", ZORV_PROGRAM_VERSION, " (", I2P_VERSION, ") starting...");
  LogPrint(eLogDebug, "FS: Main config file: ", config);
  LogPrint(eLogDebug, "FS: Data directory: ", i2p::fs::GetDataDirectory());
  LogPrint(eLogDebug, "FS: Certificates directory: ", i2p::fs::GetCertificatesDirectory());

  CheckAddressOptions();

  i2p::crypto::InitElGamalPrecomputation(i2p::config::GetOption<bool>("precomputation.elgamal"));
  i2p::transport::InitAddressFromIface();

  i2p::context.SetNetID(i2p::config::GetOption<int>("netid"));
  i2p::transport::transports.SetCheckReserved(i2p::config::GetOption<bool>("reservedrange"));

  bool initialised = false;
  std::string initError;
  try {
    initialised = i2p::context.Initialise();
    initError = i2p::context.GetInitError();
  } catch (const std::exception& e) {  // a file-system or parse failure of a library
    initError = e.what();
  }
  if (!initialised) ConfigurationError("Could not start the router: " + initError);
  LogPrint(eLogInfo, "Daemon: Router identity ", i2p::context.GetIdentHash().ToBase64());
  i2p::transport::InitTransports();

  const bool floodfill = i2p::config::GetOption<bool>("floodfill");
  if (floodfill) LogPrint(eLogInfo, "Daemon: Router configured as floodfill");
  i2p::context.SetFloodfill(floodfill);
  i2p::context.SetAcceptsTunnels(!i2p::config::GetOption<bool>("notransit"));

  uint32_t transitTunnels = i2p::config::GetOption<uint32_t>("limits.transittunnels");
  if (transitTunnels < 2) transitTunnels = 2;
  if (floodfill && i2p::config::OptionIsDefault("limits.transittunnels")) transitTunnels *= 2;
  i2p::tunnel::tunnels.SetMaxNumTransitTunnels(transitTunnels);

  ApplyBandwidthOption(i2p::config::GetOption<std::string>("bandwidth"), floodfill,
                       std::thread::hardware_concurrency());
  i2p::context.SetShareRatio(i2p::config::GetOption<int>("share"));
  // The record carries the congestion level of these settings from the start: a router that
  // takes no transit tunnels (notransit, share 0) must not hand out a first record that offers
  // them until its first publication.
  i2p::context.UpdateCongestion();

  const std::string family = i2p::config::GetOption<std::string>("family");
  i2p::context.SetFamily(family);
  if (!family.empty()) LogPrint(eLogInfo, "Daemon: Router family set to ", family);

  SetupTrust();

  i2p::i18n::SelectLocale(i2p::config::GetOption<std::string>("http.lang"));
  return true;
}

namespace {

// Runs a profile job and waits for it, so that the database's task ends with the job.
void RunProfileJob(std::future<void> (*job)()) {
  auto f = job();
  if (f.valid()) f.get();
}

// The network database's neighbours: the router context, the transports, the tunnels and the
// router profiles; and the I2NP dispatcher's entry for DatabaseStore and DatabaseLookup.
void ConnectNetDb() {
  i2p::data::NetDbEnvironment env;
  env.isConnected = [](const i2p::data::IdentHash& h) { return i2p::transport::transports.IsConnected(h); };
  env.tunnelCreationSuccessRate = [] { return i2p::tunnel::tunnels.GetPreciseTunnelCreationSuccessRate(); };
  env.uptime = [] { return uint64_t(i2p::context.GetUptime()); };
  env.isFloodfill = [] { return i2p::context.IsFloodfill(); };
  env.ownRouterInfo = []() -> std::shared_ptr<i2p::data::RouterInfo> { return i2p::context.GetSharedRouterInfo(); };
  env.profileIsUnreachable = [](const i2p::data::RouterInfo& r) {
    return i2p::data::IsRouterUnreachable(r.GetIdentHash());
  };
  env.profileHasHistory = [](const i2p::data::RouterInfo& r) {
    auto p = i2p::data::FindOrCreateRouterProfile(r.GetIdentHash());
    return p && (p->IsConnected() || p->GetTunnelsAgreed() > 0 || p->GetTunnelsDeclined() > 0);
  };
  env.profileUnreachable = [](const i2p::data::RouterInfo& r, bool unreachable) {
    i2p::data::UpdateRouterProfile(r.GetIdentHash(),
                                   [unreachable](std::shared_ptr<i2p::data::RouterProfile> p) {
                                     if (p) p->Unreachable(unreachable);
                                   });
  };
  env.persistProfiles = [] { RunProfileJob(&i2p::data::PersistProfiles); };
  env.deleteObsoleteProfiles = [] { RunProfileJob(&i2p::data::DeleteObsoleteProfiles); };
  env.applyProfileUpdates = [] { RunProfileJob(&i2p::data::ApplyProfileUpdates); };
  i2p::data::netdb.SetEnvironment(std::move(env));
  auto& targets = i2p::GetI2NPDispatchTargets();
  targets.netDbPostI2NPMsg = [](std::shared_ptr<i2p::I2NPMessage> msg) {
    i2p::data::netdb.PostI2NPMsg(std::move(msg));
  };
  // messages to the router itself; installed before any transport thread reads the targets
  targets.routerProcessGarlicMessage = [](std::shared_ptr<i2p::I2NPMessage> msg) {
    i2p::context.ProcessGarlicMessage(std::move(msg));
  };
  targets.routerProcessDeliveryStatus = [](std::shared_ptr<i2p::I2NPMessage> msg) {
    i2p::context.ProcessDeliveryStatusMessage(std::move(msg));
  };
  targets.isFloodfill = [] { return i2p::context.IsFloodfill(); };
}

}  // namespace

bool Daemon_Singleton::Start() {
  i2p::log::GetLogWriter().Start();
  LogPrint(eLogInfo, "Daemon: Starting NetDB");
  ConnectNetDb();
  i2p::data::netdb.Start();

  if (i2p::config::GetOption<bool>("upnp.enabled")) {
    d->portMapper = std::make_unique<i2p::transport::UPnP>();
    d->portMapper->SetAddressSource(RouterAddressesForUPnP);
    d->portMapper->SetExternalAddressHandler([](const boost::asio::ip::address& host) { i2p::context.UpdateAddress(host); });
    d->portMapper->Start();
  }

  if (i2p::config::GetOption<bool>("nettime.enabled")) {
    i2p::util::NTPTimeSync::Settings settings;
    settings.servers = i2p::util::NTPTimeSync::SplitServers(i2p::config::GetOption<std::string>("nettime.ntpservers"));
    settings.syncIntervalHours = i2p::config::GetOption<int>("nettime.ntpsyncinterval");
    settings.ipv4 = i2p::config::GetOption<bool>("ipv4");
    settings.ipv6 = i2p::config::GetOption<bool>("ipv6");
    settings.mesh = i2p::config::GetOption<bool>("meshnets.yggdrasil");
    d->timeSync = std::make_unique<i2p::util::NTPTimeSync>(std::move(settings));
    d->timeSync->Start();
  }

  const bool ntcp2 = i2p::config::GetOption<bool>("ntcp2.enabled");
  const bool ssu2 = i2p::config::GetOption<bool>("ssu2.enabled");
  LogPrint(eLogInfo, "Daemon: Starting Transports");
  if (!ssu2) LogPrint(eLogInfo, "Daemon: SSU2 disabled");
  if (!ntcp2) LogPrint(eLogInfo, "Daemon: NTCP2 disabled");
  i2p::transport::transports.Start(ntcp2, ssu2);
  if (!i2p::transport::transports.HasNTCP2Server() && !i2p::transport::transports.HasSSU2Server()) {
    LogPrint(eLogCritical, "Daemon: Failed to start Transports");
    i2p::transport::transports.Stop();
    i2p::data::netdb.Stop();
    return false;
  }
  LogPrint(eLogInfo, "Daemon: Transports started");

  if (i2p::config::GetOption<bool>("http.enabled")) {
    const std::string address = i2p::config::GetOption<std::string>("http.address");
    const uint16_t port = i2p::config::GetOption<uint16_t>("http.port");
    LogPrint(eLogInfo, "Daemon: Starting Webconsole at ", address, ":", port);
    try {
      d->httpServer = std::make_unique<i2p::http::HTTPServer>(address, port);
      d->httpServer->Start();
    } catch (const std::exception& ex) {
      LogPrint(eLogCritical, "Daemon: Failed to start Webconsole: ", ex.what());
      d->httpServer.reset();
    }
  }

  LogPrint(eLogInfo, "Daemon: Starting Tunnels");
  i2p::tunnel::tunnels.Start();

  LogPrint(eLogInfo, "Daemon: Starting Router context");
  i2p::context.StartService();

  LogPrint(eLogInfo, "Daemon: Starting Client");
  i2p::client::context.Start();

  if (i2p::config::GetOption<bool>("i2pcontrol.enabled")) {
    const std::string address = i2p::config::GetOption<std::string>("i2pcontrol.address");
    const uint16_t port = i2p::config::GetOption<uint16_t>("i2pcontrol.port");
    LogPrint(eLogInfo, "Daemon: Starting I2PControl at ", address, ":", port);
    try {
      d->i2pControlService = std::make_unique<i2p::client::I2PControlService>(address, port);
      d->i2pControlService->Start();
    } catch (const std::exception& ex) {
      LogPrint(eLogCritical, "Daemon: Failed to start I2PControl: ", ex.what());
      d->i2pControlService.reset();
    }
  }
  return true;
}

bool Daemon_Singleton::Stop() {
  LogPrint(eLogInfo, "Daemon: Shutting down");
  if (d->httpServer) {
    LogPrint(eLogInfo, "Daemon: Stopping HTTP Server");
    d->httpServer->Stop();
    d->httpServer.reset();
  }
  if (d->i2pControlService) {
    LogPrint(eLogInfo, "Daemon: Stopping I2PControl");
    d->i2pControlService->Stop();
    d->i2pControlService.reset();
  }
  LogPrint(eLogInfo, "Daemon: Stopping Client");
  i2p::client::context.Stop();
  LogPrint(eLogInfo, "Daemon: Stopping Router context");
  i2p::context.StopService();
  LogPrint(eLogInfo, "Daemon: Stopping Tunnels");
  i2p::tunnel::tunnels.Stop();
  if (d->portMapper) {
    d->portMapper->Stop();
    d->portMapper.reset();
  }
  if (d->timeSync) {
    d->timeSync->Stop();
    d->timeSync.reset();
  }
  LogPrint(eLogInfo, "Daemon: Stopping Transports");
  i2p::transport::transports.Stop();
  LogPrint(eLogInfo, "Daemon: Stopping NetDB");
  i2p::data::netdb.Stop();
  i2p::crypto::DestroyElGamalPrecomputation();
  i2p::log::GetLogWriter().Stop();
  return true;
}

}  // namespace util
}  // namespace i2p
