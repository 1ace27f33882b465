/*
 * Declares the router's options with their types, defaults and allowed values, and fills one
 * shared table from the command line and then a configuration file. BuildOptionTable comes first,
 * since the two readers parse against the description it builds. ReadCommandLine runs before
 * ReadConfigFile because the library keeps a value that an earlier source gave. Both readers end
 * the process on bad input, with an error text that is first cleaned of placeholders and control
 * characters. CommitOptions closes the reading; afterwards single values can be queried for being
 * defaults or replaced.
 */
#include "util/Config.h"

#include <boost/program_options/parsers.hpp>
#include <boost/program_options/value_semantic.hpp>
#include <boost/version.hpp>
#include <openssl/opensslv.h>

#include <boost/algorithm/string/predicate.hpp>

#include <cstdlib>
#include <limits>
#include <regex>
#include <type_traits>
#include <vector>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "util/FS.h"
#include "util/Log.h"
#include "util/Version.h"

using namespace boost::program_options;

namespace i2p {
namespace config {

// The description both parsers check names and values against, and the text that --help prints. It
// starts empty, so parsing before BuildOptionTable would refuse any option as unknown.
options_description g_OptionsDesc(80, 40);
// The values by full option name, such as "http.port". Each is held in the type its table entry
// declares, so a reader must ask for exactly that type: uint16_t for "http.port", but std::string
// for "httpproxy.inbound.length". Nothing here locks the map, so it must not be changed while
// another thread reads it.
variables_map g_Options;

namespace {
// The same widths g_OptionsDesc is constructed with. Groups are laid out with their own widths, so
// a change in one place alone would make the columns of the help text differ.
constexpr unsigned kLineLength = 80;
constexpr unsigned kMinDescriptionLength = 40;
// Set after the first build and not reset, because the description outlives the values: a second
// BuildOptionTable clears the values but must not add the groups again.
bool g_DescriptionBuilt = false;

// Unix style without abbreviation guessing, plus long options after a single dash.
constexpr int kCommandLineStyle = command_line_style::allow_long | command_line_style::allow_short |
                                  command_line_style::allow_dash_for_short | command_line_style::long_allow_adjacent |
                                  command_line_style::long_allow_next | command_line_style::short_allow_adjacent |
                                  command_line_style::short_allow_next | command_line_style::allow_sticky |
                                  command_line_style::allow_long_disguise;
// Pins the sum of the flags, so adding or dropping one stops the build until this number is
// changed too. The bit for abbreviation guessing, 0x200, is absent: "--http.po" is an unknown
// option and does not stand for "--http.port".
static_assert(kCommandLineStyle == 0x11F7);

// Shipped defaults that name outside services. The run command and every test set the
// reseed lists empty and keep time sync off.
const char* const kDefaultReseedUrls =
    "https://reseed01.example.net/,https://reseed02.example.net/,https://reseed03.example.net/,"
    "https://reseed04.example.net/,https://reseed05.example.net/,https://reseed06.example.net/,"
    "https://reseed07.example.net/,https://reseed08.example.net/,https://reseed09.example.net/,"
    "https://reseed10.example.net/,https://reseed11.example.net/,https://reseed12.example.net/,"
    "https://reseed13.example.net/,https://reseed14.example.net/,https://reseed15.example.net/,"
    "https://reseed16.example.net/,https://reseed17.example.net/,https://reseed18.example.net/,"
    "https://reseed19.example.net:8443/";
const char* const kDefaultYggReseedUrls =
    "http://[200:db8::1]/,http://[200:db8::2]:8080/,http://[300:db8::3]/,http://[300:db8::4]:8443/";
const char* const kDefaultAddressBookUrl =
    "http://lcmxkkkhcaqmrvgvxzaoiwp4ehquvgr6hkrgpdyv6aajahm4dpxa.b32.i2p/hosts.txt";
const char* const kDefaultSubscriptions = "http://hosts.zorv.i2p/hosts.txt";
const char* const kDefaultNtpServers = "0.pool.ntp.org,1.pool.ntp.org,2.pool.ntp.org,3.pool.ntp.org";
// Ten years: longer waits overflow the timer's clock.
constexpr int kMaxSyncIntervalHours = 87600;
// An error text quotes what it was given (a file line, a word of the command line): at most
// this many characters of it, control characters escaped.
constexpr size_t kMaxQuotedLength = 200;

// A number of the option table. An unsigned option refuses a sign (the library's conversion
// would take "-1" as the largest value); a range, when given, bounds the value.
template <typename T>
class CheckedNumber : public typed_value<T> {
 public:
  // The null pointer means that no variable receives the value; it lives in g_Options alone. Both
  // bounds are inclusive. A default is stored without going through xparse, so whoever writes a
  // default in the table must keep it inside the range.
  CheckedNumber(T min, T max) : typed_value<T>(nullptr), m_Min(min), m_Max(max) {}

  // Called by the library while it stores a given value. The sign is checked on the raw text, then
  // the base class converts, and the range is checked on the result. default_value() returns the
  // base type, but the call is virtual, so these checks still run for the table's entries.
  void xparse(boost::any& store, const std::vector<std::string>& tokens) const override {
    // An empty token list is left for the base class to report; front() on it would be undefined.
    const std::string token = tokens.empty() ? std::string() : tokens.front();
    // This has to come before the conversion: for a uint16_t, "-1" would turn into 65535, which
    // lies inside the full range and would pass the check below. Signed and floating types skip
    // this test and rely on their range.
    if (std::is_unsigned_v<T> && token.find('-') != std::string::npos) throw invalid_option_value(token);
    typed_value<T>::xparse(store, tokens);
    const T v = boost::any_cast<T>(store);
    // Written as a negated "inside" test so that a NaN, for which both comparisons are false, is
    // refused as well. With the range 0 to 255, "255" passes and "256" is refused.
    if (!(v >= m_Min && v <= m_Max)) {
      // The bounds are printed through a stream, so T should be a type that streams as a number;
      // an 8-bit T would print as a character.
      std::ostringstream range;
      range << m_Min << " to " << m_Max;
      // The placeholders stay in the text on purpose. The option's name is not known here; the
      // library adds it to the exception on its way out of store() and fills the text when what()
      // is called.
      error_with_option_name e("the argument ('%value%') for option '%canonical_option%' is out of range " +
                               range.str());
      // The user's text goes in as a substitution and is not joined to the message. ErrorText can
      // then escape its percent signs before the message is built, which it could not do for text
      // inside the template.
      e.set_substitute("value", token);
      throw e;
    }
  }

 private:
  // Inclusive bounds, also quoted in the error text.
  T m_Min, m_Max;
};

// Makes a table entry for a number. The option description takes ownership of the returned
// pointer, so callers must not delete it. The lower default is lowest(), not min(): for a double,
// min() is the smallest positive value and would refuse 0 and all negative numbers. Without
// arguments, number<uint16_t>() accepts 0 to 65535.
template <typename T>
CheckedNumber<T>* number(T min = std::numeric_limits<T>::lowest(), T max = std::numeric_limits<T>::max()) {
  return new CheckedNumber<T>(min, max);
}

// A text option that takes only the values a predicate accepts; the error names them.
class CheckedText : public typed_value<std::string> {
 public:
  // The predicate is a plain function pointer, so it cannot carry state. The expected text
  // completes the sentence "is invalid: expected ..." and must be kept in step with what the
  // predicate accepts.
  CheckedText(bool (*accepts)(const std::string&), std::string expected)
      : typed_value<std::string>(nullptr), m_Accepts(accepts), m_Expected(std::move(expected)) {}

  // The base class stores the text first, then the predicate judges the stored string. The text is
  // kept exactly as given, without changing its case. As with numbers, a default does not pass
  // through here.
  void xparse(boost::any& store, const std::vector<std::string>& tokens) const override {
    typed_value<std::string>::xparse(store, tokens);
    const std::string& v = boost::any_cast<const std::string&>(store);
    // Throwing leaves the refused text in the store; this does no harm to the readers in this
    // program part because they end the process on the exception.
    if (!m_Accepts(v)) {
      error_with_option_name e("the argument ('%value%') for option '%canonical_option%' is invalid: expected " +
                               m_Expected);
      e.set_substitute("value", v);
      throw e;
    }
  }

 private:
  bool (*m_Accepts)(const std::string&);
  std::string m_Expected;
};

// Makes a table entry for a checked text; the option description takes ownership of the pointer,
// as with number().
CheckedText* text(bool (*accepts)(const std::string&), const char* expected) {
  return new CheckedText(accepts, expected);
}

// The destinations the log writer knows; empty means standard output.
bool IsLogDestination(const std::string& v) { return v.empty() || v == "stdout" || v == "file" || v == "syslog"; }

// A level name of the log writer, in any case.
bool IsLogLevelName(const std::string& v) {
  // "WARN" and "Warn" pass as well as "warn", and the stored value keeps that spelling, so code
  // that reads the level must ignore case too. Log destinations differ: they have to match
  // exactly.
  for (const char* name : i2p::log::g_LogLevelNames)
    if (boost::algorithm::iequals(v, name)) return true;
  return false;
}

// The forms the daemon applies: empty (a class chosen by the router), a class letter, a
// number of KBps, or a number with a lower-case unit.
bool IsBandwidthText(const std::string& v) {
  // Static, so the pattern is compiled on the first call and then reused. regex_match must cover
  // the whole text: "L", "300" and "300kb" pass, while "l", "300KB", "1.5mb" and "-5" do not. The
  // number of digits is not limited, so the code that converts the value has to deal with numbers
  // too large for its type.
  static const std::regex forms("[KLMNOPX]|\\d+|\\d+(b|kb|mb|gb)");
  return v.empty() || std::regex_match(v, forms);
}

// The platform's default data directory as the help text shows it.
std::string DefaultDir() { return i2p::fs::DefaultDataDir("~"); }

// Adds the groups to g_OptionsDesc in the order the help text shows them. It must run once only: a
// name that is described twice makes the library report it as ambiguous when it is looked up. The
// groups are local because add() copies them.
void BuildDescription() {
  options_description s0("General options", kLineLength, kMinDescriptionLength);
  // "help" and "version" carry no value and no default, so they appear in g_Options only when
  // given. A bool_switch takes no value on the command line: one with a true default, such as
  // "nat", is turned off in the file with "nat = false". The descriptions built from temporary
  // strings are copied by the library before those strings go away.
  s0.add_options()
    ("help", "Show this message")
    ("version", "Show zorv version")
    ("conf", value<std::string>()->default_value(""), ("Path to main zorv config file (default: try " + DefaultDir() + "/zorv.conf)").c_str())
    ("tunconf", value<std::string>()->default_value(""), ("Path to config with tunnels list and options (default: try " + DefaultDir() + "/tunnels.conf)").c_str())
    ("tunnelsdir", value<std::string>()->default_value(""), ("Path to extra tunnels' configs folder (default: " + DefaultDir() + "/tunnels.d").c_str())
    ("certsdir", value<std::string>()->default_value(""), ("Path to certificates used for verifying .su3, families (default: " + DefaultDir() + "/certificates").c_str())
    ("pidfile", value<std::string>()->default_value(""), ("Path to pidfile (default: " + DefaultDir() + "/zorv.pid").c_str())
    ("log", text(IsLogDestination, "stdout, file or syslog")->default_value(""), "Logs destination: stdout, file, syslog (stdout if not set)")
    ("logfile", value<std::string>()->default_value(""), "Path to logfile (stdout if not set, autodetect if daemon)")
    ("loglevel", text(IsLogLevelName, "none, critical, error, warn, info or debug")->default_value("warn"), "Set the minimal level of log messages (debug, info, warn, error, critical, none)")
    ("logclftime", bool_switch()->default_value(false), "Write full CLF-formatted date and time to log (default: disabled, write only time)")
    ("family", value<std::string>()->default_value(""), "Specify a family, router belongs to")
    ("datadir", value<std::string>()->default_value(""), "Path to storage of zorv data (RI, keys, peer profiles, ...)")
    ("host", value<std::string>()->default_value(""), "External IP")
    ("ifname", value<std::string>()->default_value(""), "Network interface to bind to")
    ("ifname4", value<std::string>()->default_value(""), "Network interface to bind to for ipv4")
    ("ifname6", value<std::string>()->default_value(""), "Network interface to bind to for ipv6")
    ("nat", bool_switch()->default_value(true), "Should we assume we are behind NAT? (default: enabled)")
    ("port", number<uint16_t>()->default_value(0), "Port to listen for incoming connections (default: auto)")
    ("ipv4", bool_switch()->default_value(true), "Enable communication through ipv4 (default: enabled)")
    ("address4", value<std::string>()->default_value(""), "Local address to bind ipv4 transport sockets to")
    ("ipv6", bool_switch()->default_value(false), "Enable communication through ipv6 (default: disabled)")
    ("address6", value<std::string>()->default_value(""), "Local address to bind ipv6 transport sockets to")
    ("reservedrange", bool_switch()->default_value(true), "Check remote RI for being in blacklist of reserved IP ranges (default: enabled)")
    ("netid", number<int>(0, 255)->default_value(2), "Specify NetID. Main I2P is 2")
    ("daemon", bool_switch()->default_value(false), "Router will go to background after start (default: disabled)")
    ("service", bool_switch()->default_value(false), "Router will use system folders like '/var/lib/zorv' (default: disabled)")
    ("notransit", bool_switch()->default_value(false), "Router will not accept transit tunnels at startup (default: disabled)")
    ("floodfill", bool_switch()->default_value(false), "Router will be floodfill (default: disabled)")
    ("bandwidth", text(IsBandwidthText, "a class letter K, L, M, N, O, P or X, or a number with an optional unit b, kb, mb or gb")->default_value(""), "Transit traffic bandwidth limit: a class letter K (12), L (48), M (64), N (128), O (256), P (2048) or X (1000000), or KBps as a number with an optional unit b, kb, mb or gb")
    ("share", number<int>(0, 100)->default_value(100), "Limit of transit traffic from max bandwidth in percents. (default: 100)")
    ("ntcp", bool_switch()->default_value(false), "Ignored. Always false")
    ("ssu", bool_switch()->default_value(false), "Ignored. Always false")
    ("ntcpproxy", value<std::string>()->default_value(""), "Ignored")
    ("stan", bool_switch()->default_value(false), "Router has limited connectivity (default: false)");
  g_OptionsDesc.add(s0);

  // The entries marked as ignored still have to be described. The file parser refuses unknown
  // keys, so dropping "limits.ntcpsoft" would stop the start for anyone whose file still sets it.
  options_description s1("Limits options", kLineLength, kMinDescriptionLength);
  s1.add_options()
    ("limits.coresize", number<uint32_t>()->default_value(0), "Maximum size of corefile in Kb (0 - use system limit)")
    ("limits.openfiles", number<uint16_t>()->default_value(0), "Maximum number of open files (0 - use system default)")
    ("limits.transittunnels", number<uint32_t>()->default_value(25000), "Maximum active transit tunnels (default:25000)")
    ("limits.zombies", number<double>(0.0, 100.0)->default_value(0.0), "Minimum percentage of successfully created tunnels under which tunnel cleanup is paused (default [%]: 0.00)")
    ("limits.ntcpsoft", number<uint16_t>()->default_value(0), "Ignored")
    ("limits.ntcphard", number<uint16_t>()->default_value(0), "Ignored")
    ("limits.ntcpthreads", number<uint16_t>()->default_value(1), "Ignored");
  g_OptionsDesc.add(s1);

  // The part before the first dot doubles as a section name: "port = 7070" under "[http]" in the
  // file and "--http.port=7070" on the command line set the same option. Unlike a bool_switch, a
  // value<bool>() option needs a value in both places.
  options_description s2("HTTP Server options", kLineLength, kMinDescriptionLength);
  s2.add_options()
    ("http.enabled", value<bool>()->default_value(true), "Enable or disable webconsole")
    ("http.address", value<std::string>()->default_value("127.0.0.1"), "Webconsole listen address")
    ("http.port", number<uint16_t>()->default_value(7070), "Webconsole listen port")
    ("http.auth", value<bool>()->default_value(false), "Enable Basic HTTP auth for webconsole")
    ("http.user", value<std::string>()->default_value("zorv"), "Username for basic auth")
    ("http.pass", value<std::string>()->default_value(""), "Password for basic auth (default: random, written to webconsole.password in the data directory)")
    ("http.strictheaders", value<bool>()->default_value(true), "Enable strict host checking on WebUI")
    ("http.hostname", value<std::string>()->default_value("localhost"), "Expected hostname for WebUI")
    ("http.webroot", value<std::string>()->default_value("/"), "WebUI root path (default: / )")
    ("http.lang", value<std::string>()->default_value("english"), "WebUI language (default: english )")
    ("http.showTotalTCSR", value<bool>()->default_value(false), "Show additional value with total TCSR since router's start (default: false)")
    ("http.theme", value<std::string>()->default_value("light"), "Theme for http web console");
  g_OptionsDesc.add(s2);

  // Tunnel lengths, quantities, latencies and speeds are declared as text here, so they are stored
  // unchecked and whoever reads them must convert them. The ports, the signature type and the idle
  // time are real numbers and are checked while parsing.
  options_description s3("HTTP Proxy options", kLineLength, kMinDescriptionLength);
  s3.add_options()
    ("httpproxy.enabled", value<bool>()->default_value(true), "Enable or disable HTTP Proxy")
    ("httpproxy.address", value<std::string>()->default_value("127.0.0.1"), "HTTP Proxy listen address")
    ("httpproxy.port", number<uint16_t>()->default_value(4444), "HTTP Proxy listen port")
    ("httpproxy.keys", value<std::string>()->default_value("transient-proxy"), "File to persist HTTP Proxy keys. Transient by default")
    ("httpproxy.signaturetype", number<uint16_t>()->default_value(7), "Signature type for new keys. 7 (EdDSA) by default")
    ("httpproxy.inbound.length", value<std::string>()->default_value("3"), "HTTP proxy inbound tunnel length")
    ("httpproxy.outbound.length", value<std::string>()->default_value("3"), "HTTP proxy outbound tunnel length")
    ("httpproxy.inbound.quantity", value<std::string>()->default_value("5"), "HTTP proxy inbound tunnels quantity")
    ("httpproxy.outbound.quantity", value<std::string>()->default_value("5"), "HTTP proxy outbound tunnels quantity")
    ("httpproxy.inbound.lengthVariance", value<std::string>()->default_value("0"), "HTTP proxy inbound tunnels length variance")
    ("httpproxy.outbound.lengthVariance", value<std::string>()->default_value("0"), "HTTP proxy outbound tunnels length variance")
    ("httpproxy.latency.min", value<std::string>()->default_value("0"), "HTTP proxy min latency for tunnels")
    ("httpproxy.latency.max", value<std::string>()->default_value("0"), "HTTP proxy max latency for tunnels")
    ("httpproxy.outproxy", value<std::string>()->default_value(""), "HTTP proxy upstream out proxy url")
    ("httpproxy.addresshelper", value<bool>()->default_value(true), "Enable or disable addresshelper")
    ("httpproxy.senduseragent", value<bool>()->default_value(false), "Pass through user's User-Agent if enabled. Disabled by default")
    ("httpproxy.i2cp.leaseSetType", value<std::string>()->default_value("3"), "Local destination's LeaseSet type")
    ("httpproxy.i2cp.leaseSetEncType", value<std::string>()->default_value("6,4,0"), "Local destination's LeaseSet encryption type")
    ("httpproxy.i2cp.leaseSetPrivKey", value<std::string>()->default_value(""), "LeaseSet private key")
    ("httpproxy.i2p.streaming.maxOutboundSpeed", value<std::string>()->default_value("1730000000"), "Max outbound speed of HTTP proxy stream in bytes/sec")
    ("httpproxy.i2p.streaming.maxInboundSpeed", value<std::string>()->default_value("1730000000"), "Max inbound speed of HTTP proxy stream in bytes/sec")
    ("httpproxy.i2p.streaming.profile", value<std::string>()->default_value("1"), "HTTP Proxy bandwidth usage profile. 1 - bulk(high), 2- interactive(low)")
    ("httpproxy.i2p.streaming.maxWindowSize", value<std::string>()->default_value("512"), "HTTP Proxy stream max window size. 512 by default")
    ("httpproxy.i2cp.closeIdleTime", number<uint64_t>()->default_value(0), "HTTP Proxy idle timeout in milliseconds after which destination stops building tunnels. Disabled by default(0)")
    ("httpproxy.i2cp.newDestOnResume", value<bool>()->default_value(false), "HTTP Proxy generate a new local destination when resuming from idle. false by default");
  g_OptionsDesc.add(s3);

  // One name may begin another: "socksproxy.outproxy" holds an address, while
  // "socksproxy.outproxy.enabled" and "socksproxy.outproxyport" are options of their own. This
  // works because names are matched in full.
  options_description s4("SOCKS Proxy options", kLineLength, kMinDescriptionLength);
  s4.add_options()
    ("socksproxy.enabled", value<bool>()->default_value(true), "Enable or disable SOCKS Proxy")
    ("socksproxy.address", value<std::string>()->default_value("127.0.0.1"), "SOCKS Proxy listen address")
    ("socksproxy.port", number<uint16_t>()->default_value(4447), "SOCKS Proxy listen port")
    ("socksproxy.keys", value<std::string>()->default_value("transient-proxy"), "File to persist SOCKS Proxy keys. Transient by default")
    ("socksproxy.signaturetype", number<uint16_t>()->default_value(7), "Signature type for new keys. 7 (EdDSA) by default")
    ("socksproxy.inbound.length", value<std::string>()->default_value("3"), "SOCKS proxy inbound tunnel length")
    ("socksproxy.outbound.length", value<std::string>()->default_value("3"), "SOCKS proxy outbound tunnel length")
    ("socksproxy.inbound.quantity", value<std::string>()->default_value("5"), "SOCKS proxy inbound tunnels quantity")
    ("socksproxy.outbound.quantity", value<std::string>()->default_value("5"), "SOCKS proxy outbound tunnels quantity")
    ("socksproxy.inbound.lengthVariance", value<std::string>()->default_value("0"), "SOCKS proxy inbound tunnels length variance")
    ("socksproxy.outbound.lengthVariance", value<std::string>()->default_value("0"), "SOCKS proxy outbound tunnels length variance")
    ("socksproxy.latency.min", value<std::string>()->default_value("0"), "SOCKS proxy min latency for tunnels")
    ("socksproxy.latency.max", value<std::string>()->default_value("0"), "SOCKS proxy max latency for tunnels")
    ("socksproxy.outproxy.enabled", value<bool>()->default_value(false), "Enable or disable SOCKS outproxy")
    ("socksproxy.outproxy", value<std::string>()->default_value("127.0.0.1"), "Upstream outproxy address for SOCKS Proxy")
    ("socksproxy.outproxyport", number<uint16_t>()->default_value(9050), "Upstream outproxy port for SOCKS Proxy")
    ("socksproxy.user", value<std::string>()->default_value(""), "User name SOCKS5 clients must give (with socksproxy.password); empty: no authentication required")
    ("socksproxy.password", value<std::string>()->default_value(""), "Password SOCKS5 clients must give with socksproxy.user")
    ("socksproxy.i2cp.leaseSetType", value<std::string>()->default_value("3"), "Local destination's LeaseSet type")
    ("socksproxy.i2cp.leaseSetEncType", value<std::string>()->default_value("6,4,0"), "Local destination's LeaseSet encryption type")
    ("socksproxy.i2cp.leaseSetPrivKey", value<std::string>()->default_value(""), "LeaseSet private key")
    ("socksproxy.i2p.streaming.maxOutboundSpeed", value<std::string>()->default_value("1730000000"), "Max outbound speed of SOCKS proxy stream in bytes/sec")
    ("socksproxy.i2p.streaming.maxInboundSpeed", value<std::string>()->default_value("1730000000"), "Max inbound speed of SOCKS proxy stream in bytes/sec")
    ("socksproxy.i2p.streaming.profile", value<std::string>()->default_value("1"), "SOCKS Proxy bandwidth usage profile. 1 - bulk(high), 2- interactive(low)")
    ("socksproxy.i2p.streaming.maxWindowSize", value<std::string>()->default_value("512"), "SOCKS Proxy stream max window size. 512 by default")
    ("socksproxy.i2cp.closeIdleTime", number<uint64_t>()->default_value(0), "SOCKS Proxy idle timeout in milliseconds after which destination stops building tunnels. Disabled by default(0)")
    ("socksproxy.i2cp.newDestOnResume", value<bool>()->default_value(false), "SOCKS Proxy generate a new local destination when resuming from idle. false by default");
  g_OptionsDesc.add(s4);

  options_description s5("Shared local destination options", kLineLength, kMinDescriptionLength);
  s5.add_options()
    ("shareddest.inbound.length", value<std::string>()->default_value("3"), "Shared local destination inbound tunnel length")
    ("shareddest.outbound.length", value<std::string>()->default_value("3"), "Shared local destination outbound tunnel length")
    ("shareddest.inbound.quantity", value<std::string>()->default_value("3"), "Shared local destination inbound tunnels quantity")
    ("shareddest.outbound.quantity", value<std::string>()->default_value("3"), "Shared local destination outbound tunnels quantity")
    ("shareddest.i2cp.leaseSetType", value<std::string>()->default_value("3"), "Shared local destination's LeaseSet type")
    ("shareddest.i2cp.leaseSetEncType", value<std::string>()->default_value("6,4,0"), "Shared local destination's LeaseSet encryption type")
    ("shareddest.i2p.streaming.profile", value<std::string>()->default_value("2"), "Shared local destination bandwidth usage profile. 1 - bulk(high), 2- interactive(low)");
  g_OptionsDesc.add(s5);

  options_description s6("SAM bridge options", kLineLength, kMinDescriptionLength);
  s6.add_options()
    ("sam.enabled", value<bool>()->default_value(true), "Enable or disable SAM Application bridge")
    ("sam.address", value<std::string>()->default_value("127.0.0.1"), "SAM listen address")
    ("sam.port", number<uint16_t>()->default_value(7656), "SAM listen TCP port")
    ("sam.portudp", number<uint16_t>()->default_value(0), "SAM listen UDP port")
    ("sam.singlethread", value<bool>()->default_value(true), "Sessions run in the SAM bridge's thread");
  g_OptionsDesc.add(s6);

  options_description s7("BOB options", kLineLength, kMinDescriptionLength);
  s7.add_options()
    ("bob.enabled", value<bool>()->default_value(false), "Enable or disable BOB command channel")
    ("bob.address", value<std::string>()->default_value("127.0.0.1"), "BOB listen address")
    ("bob.port", number<uint16_t>()->default_value(2827), "BOB listen port");
  g_OptionsDesc.add(s7);

  options_description s8("I2CP options", kLineLength, kMinDescriptionLength);
  s8.add_options()
    ("i2cp.enabled", value<bool>()->default_value(false), "Enable or disable I2CP")
    ("i2cp.address", value<std::string>()->default_value("127.0.0.1"), "I2CP listen address")
    ("i2cp.port", number<uint16_t>()->default_value(7654), "I2CP listen port")
    ("i2cp.singlethread", value<bool>()->default_value(true), "Destinations run in the I2CP server's thread")
    ("i2cp.inboundlimit", number<uint32_t>()->default_value(0), "Client inbound limit in KBps to return in BandwidthLimitsMessage. Router's bandwidth by default")
    ("i2cp.outboundlimit", number<uint32_t>()->default_value(0), "Client outbound limit in KBps to return in BandwidthLimitsMessage. Router's bandwidth by default");
  g_OptionsDesc.add(s8);

  options_description s9("I2PControl options", kLineLength, kMinDescriptionLength);
  s9.add_options()
    ("i2pcontrol.enabled", value<bool>()->default_value(false), "Enable or disable I2P Control Protocol")
    ("i2pcontrol.address", value<std::string>()->default_value("127.0.0.1"), "I2PCP listen address")
    ("i2pcontrol.port", number<uint16_t>()->default_value(7650), "I2PCP listen port")
    ("i2pcontrol.password", value<std::string>()->default_value(""), "I2PCP access password (empty: a generated one, in the file i2pcontrol.password of the data directory)")
    ("i2pcontrol.cert", value<std::string>()->default_value("i2pcontrol.crt.pem"), "I2PCP connection certificate")
    ("i2pcontrol.key", value<std::string>()->default_value("i2pcontrol.key.pem"), "I2PCP connection certificate key");
  g_OptionsDesc.add(s9);

  options_description s10("UPnP options", kLineLength, kMinDescriptionLength);
  s10.add_options()
    ("upnp.enabled", value<bool>()->default_value(false), "Enable or disable UPnP: automatic port forwarding")
    ("upnp.name", value<std::string>()->default_value("Zorv"), "Name zorv appears in UPnP forwarding list");
  g_OptionsDesc.add(s10);

  options_description s11("Precomputation options", kLineLength, kMinDescriptionLength);
  s11.add_options()
    ("precomputation.elgamal", value<bool>()->default_value(false), "Enable or disable elgamal precomputation table");
  g_OptionsDesc.add(s11);

  // The URL lists are single comma-separated texts. A given value replaces the whole default list
  // and is not added to it, and repeating the key within one source is an error, not a way to
  // append.
  options_description s12("Reseed options", kLineLength, kMinDescriptionLength);
  s12.add_options()
    ("reseed.verify", value<bool>()->default_value(true), "Verify .su3 signature")
    ("reseed.threshold", number<uint16_t>()->default_value(25), "Minimum number of known routers before requesting reseed")
    ("reseed.floodfill", value<std::string>()->default_value(""), "Ignored. Always empty")
    ("reseed.file", value<std::string>()->default_value(""), "Path to local .su3 file or HTTPS URL to reseed from")
    ("reseed.zipfile", value<std::string>()->default_value(""), "Path to local .zip file to reseed from")
    ("reseed.proxy", value<std::string>()->default_value(""), "url for reseed proxy, supports http/socks")
    ("reseed.urls", value<std::string>()->default_value(kDefaultReseedUrls), "Reseed URLs, separated by comma")
    ("reseed.yggurls", value<std::string>()->default_value(kDefaultYggReseedUrls), "Reseed URLs through the Yggdrasil, separated by comma")
    ("reseed.followredirect", value<bool>()->default_value(false), "Follow redirects when reseeding");
  g_OptionsDesc.add(s12);

  options_description s13("AddressBook options", kLineLength, kMinDescriptionLength);
  s13.add_options()
    ("addressbook.enabled", value<bool>()->default_value(true), "Enable address book lookups and subscriptions (default: enabled)")
    ("addressbook.defaulturl", value<std::string>()->default_value(kDefaultAddressBookUrl), "AddressBook subscription URL for initial setup")
    ("addressbook.subscriptions", value<std::string>()->default_value(kDefaultSubscriptions), "AddressBook subscriptions URLs, separated by comma")
    ("addressbook.hostsfile", value<std::string>()->default_value(""), "File to dump addresses in hosts.txt format");
  g_OptionsDesc.add(s13);

  options_description s14("Trust options", kLineLength, kMinDescriptionLength);
  s14.add_options()
    ("trust.enabled", value<bool>()->default_value(false), "Enable explicit trust options")
    ("trust.family", value<std::string>()->default_value(""), "Router Family to trust for first hops")
    ("trust.routers", value<std::string>()->default_value(""), "Only Connect to these routers")
    ("trust.hidden", value<bool>()->default_value(false), "Should we hide our router from other routers?");
  g_OptionsDesc.add(s14);

  options_description s15("Websocket Options", kLineLength, kMinDescriptionLength);
  s15.add_options()
    ("websockets.enabled", value<bool>()->default_value(false), "Deprecated option")
    ("websockets.address", value<std::string>()->default_value(""), "Deprecated option")
    ("websockets.port", number<uint16_t>()->default_value(0), "Deprecated option");
  g_OptionsDesc.add(s15);

  // These are plain signed integers without a range, so negative numbers get through the parser
  // and the code that uses them has to set the limits.
  options_description s16("Exploratory Options", kLineLength, kMinDescriptionLength);
  s16.add_options()
    ("exploratory.inbound.length", value<int>()->default_value(2), "Exploratory inbound tunnel length")
    ("exploratory.outbound.length", value<int>()->default_value(2), "Exploratory outbound tunnel length")
    ("exploratory.inbound.quantity", value<int>()->default_value(3), "Exploratory inbound tunnels quantity")
    ("exploratory.outbound.quantity", value<int>()->default_value(3), "Exploratory outbound tunnels quantity");
  g_OptionsDesc.add(s16);

  options_description s17("NTCP2 Options", kLineLength, kMinDescriptionLength);
  s17.add_options()
    ("ntcp2.enabled", value<bool>()->default_value(true), "Enable NTCP2 (default: enabled)")
    ("ntcp2.published", value<bool>()->default_value(true), "Publish NTCP2 (default: enabled)")
    ("ntcp2.port", number<uint16_t>()->default_value(0), "Port to listen for incoming NTCP2 connections (default: auto)")
    ("ntcp2.addressv6", value<std::string>()->default_value("::"), "Address to publish NTCP2 with")
    ("ntcp2.proxy", value<std::string>()->default_value(""), "Proxy URL for NTCP2 transport")
    ("ntcp2.version", number<int>(2, 5)->default_value(4), "Protocol version. 2 - standard, 3,4,5 - post quantum (default: 4)");
  g_OptionsDesc.add(s17);

  // The version range ends at 4 here but at 5 for NTCP2, so a version 5 accepted by
  // "ntcp2.version" is refused by "ssu2.version". Keep each range in step with its help text.
  options_description s18("SSU2 Options", kLineLength, kMinDescriptionLength);
  s18.add_options()
    ("ssu2.enabled", value<bool>()->default_value(true), "Enable SSU2 (default: enabled)")
    ("ssu2.published", value<bool>()->default_value(true), "Publish SSU2 (default: enabled)")
    ("ssu2.port", number<uint16_t>()->default_value(0), "Port to listen for incoming SSU2 packets (default: auto)")
    ("ssu2.mtu4", number<uint16_t>()->default_value(0), "MTU for ipv4 address (default: detect)")
    ("ssu2.mtu6", number<uint16_t>()->default_value(0), "MTU for ipv6 address (default: detect)")
    ("ssu2.proxy", value<std::string>()->default_value(""), "Socks5 proxy URL for SSU2 transport")
    ("ssu2.firewalled4", value<bool>()->default_value(false), "Set ipv4 network status to Firewalled even if OK (default: disabled)")
    ("ssu2.firewalled6", value<bool>()->default_value(false), "Set ipv6 network status to Firewalled even if OK (default: disabled)")
    ("ssu2.version", number<int>(2, 4)->default_value(4), "Protocol version. 2 - standard, 3,4 - post quantum (default: 4)");
  g_OptionsDesc.add(s18);

  // The interval accepts 1 to 87600 hours, the latter being 10 * 365 * 24. A 0 is refused, so
  // switching the sync off is done with "nettime.enabled" and not with the interval.
  options_description s19("Time sync options", kLineLength, kMinDescriptionLength);
  s19.add_options()
    ("nettime.enabled", value<bool>()->default_value(false), "Enable NTP time sync (default: disabled)")
    ("nettime.ntpservers", value<std::string>()->default_value(kDefaultNtpServers), "Comma separated list of NTP servers")
    ("nettime.ntpsyncinterval", number<int>(1, kMaxSyncIntervalHours)->default_value(72), "NTP sync interval in hours (default: 72)")
    ("nettime.frompeers", value<bool>()->default_value(true), "Sync clock from transport peers (default: enabled)");
  g_OptionsDesc.add(s19);

  options_description s20("Network information persisting options", kLineLength, kMinDescriptionLength);
  s20.add_options()
    ("persist.profiles", value<bool>()->default_value(true), "Persist peer profiles (default: true)")
    ("persist.addressbook", value<bool>()->default_value(true), "Persist full addresses (default: true)")
    ("persist.netdbinterval", value<int>()->default_value(60), "NetDb persist interval in seconds (default: 60)");
  g_OptionsDesc.add(s20);

  // Kept as switches so that a bare "--cpuext.aesni" still parses; as value<bool>() the same word
  // would be refused for lack of a value.
  options_description s21("CPU encryption extensions options. Deprecated", kLineLength, kMinDescriptionLength);
  s21.add_options()
    ("cpuext.aesni", bool_switch()->default_value(true), "Deprecated option")
    ("cpuext.avx", bool_switch()->default_value(false), "Deprecated option")
    ("cpuext.force", bool_switch()->default_value(false), "Deprecated option");
  g_OptionsDesc.add(s21);

  options_description s22("Meshnet transports options", kLineLength, kMinDescriptionLength);
  s22.add_options()
    ("meshnets.yggdrasil", bool_switch()->default_value(false), "Support transports through the Yggdrasil (default: false)")
    ("meshnets.yggaddress", value<std::string>()->default_value(""), "Yggdrasil address to publish");
  g_OptionsDesc.add(s22);
}
}  // namespace

// Empties the values on each call, which also makes the library forget which options were already
// given, so a new round of reading starts afresh. Until ReadCommandLine has stored something, even
// the defaults are missing: OptionIsDefault throws and StoreOption returns false.
void BuildOptionTable() {
  g_Options.clear();
  if (!g_DescriptionBuilt) {
    BuildDescription();
    g_DescriptionBuilt = true;
  }
}

// The pieces are joined by the compiler as adjacent string literals, so both version macros must
// expand to quoted text.
std::string VersionLine() { return "zorv version " ZORV_PROGRAM_VERSION " (" I2P_VERSION ")"; }

std::string VersionText() {
  std::ostringstream s;
  s << VersionLine() << "\n";
  // BOOST_VERSION packs three numbers into one: 123456 would print as 1.234.56, from 123456 /
  // 100000 = 1, then 1234 % 1000 = 234, then 123456 % 100 = 56. This and the OpenSSL text below
  // come from the headers used for the build, not from libraries loaded at run time.
  s << "Boost version " << BOOST_VERSION / 100000 << "." << BOOST_VERSION / 100 % 1000 << "." << BOOST_VERSION % 100
    << "\n";
  s << OPENSSL_VERSION_TEXT << "\n";
  return s.str();
}

namespace {

// The option parser's errors build their text by replacing "%value%", "%canonical_option%" and
// the like with the values they carry, again and again until none is left; a value that itself
// holds such a placeholder never ends (a configuration line "loglevel = %value%" hung the start).
// The values' percent signs are written as \x25 first. The substitution maps are protected
// members; a member pointer named through a derived class reaches them on the base object.
struct SubstitutionAccess : boost::program_options::error_with_option_name {
  using error_with_option_name::m_substitution_defaults;
  using error_with_option_name::m_substitutions;
};

// Returns a copy in which "50%" reads "50\x25". As no percent sign is left, the result cannot form
// a placeholder, whatever text surrounds it.
std::string WithoutPercent(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%')
      out += "\\x25";
    else
      out += c;
  }
  return out;
}

}  // namespace

// Gives the message of an exception, with percent signs escaped in the values that the parser puts
// into it. Both readers call this in place of what(), because what() is where the library does its
// replacing.
std::string ErrorText(const std::exception& e) {
  const auto* named = dynamic_cast<const boost::program_options::error_with_option_name*>(&e);
  // Other exceptions, such as the plain error for an unexpected argument, do no replacing, so
  // their text can be taken as it is.
  if (!named) return e.what();
  // The exception is const, so the changes are made on a copy of its base part. That part holds
  // the message template and the values, which is what the text is built from.
  boost::program_options::error_with_option_name copy(*named);
  auto& substitutions = copy.*(&SubstitutionAccess::m_substitutions);
  for (auto& kv : substitutions) kv.second = WithoutPercent(kv.second);
  auto& defaults = copy.*(&SubstitutionAccess::m_substitution_defaults);
  for (auto& kv : defaults) {
    kv.second.first = WithoutPercent(kv.second.first);
    kv.second.second = WithoutPercent(kv.second.second);
  }
  // The text is put together at this call, after the values were changed. The returned string is a
  // copy of its own, made before the local exception is destroyed.
  return copy.what();
}

// Makes text fit for a single line of error output. The limit counts input bytes, and an escaped
// one counts once though it prints as four characters, so the longest result is 200 * 4 + 3 = 803
// characters. Empty text gives an empty result.
std::string QuoteForError(std::string_view text) {
  std::string out;
  size_t shown = 0;
  // The bytes are taken as unsigned. With a signed char, those from 0x80 up would be negative,
  // count as control characters and index the hex table out of bounds; this way UTF-8 text passes
  // unchanged.
  for (unsigned char c : text) {
    // Tested before a character is added, so the dots appear when a 201st one exists; a text of
    // exactly 200 is shown whole and without dots.
    if (shown == kMaxQuotedLength) {
      out += "...";
      break;
    }
    // A line feed, 0x0a, becomes "\x0a": the high half 0 gives '0' and the low half 10 gives 'a'.
    // This keeps a quoted value from breaking the line or sending control codes to a terminal.
    if (c < 0x20 || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else
      out += char(c);
    shown++;
  }
  return out;
}

// Needs BuildOptionTable before it. It returns only if the start should go on: a bad command line
// ends the process with a failure code, and a request for help or the version ends it with
// success.
void ReadCommandLine(int argc, char* argv[]) {
  try {
    auto parsed = command_line_parser(argc, argv).options(g_OptionsDesc).style(kCommandLineStyle).run();
    // A word that is not an option (no dash before it) has no meaning here.
    for (const auto& o : parsed.options)
      if ((o.string_key.empty() || o.position_key >= 0) && !o.value.empty()) throw error("unexpected argument '" + o.value.front() + "'");
    // Comes after the check for stray words, so nothing is stored from a refused command line. It
    // also fills in the defaults of all options not given, which is why the table is complete even
    // if no configuration file is read.
    store(parsed, g_Options);
  } catch (const std::exception& e) {
    std::cerr << "args: " << QuoteForError(ErrorText(e)) << std::endl;
    std::exit(EXIT_FAILURE);
  }
  // Looked at after the whole line has parsed, so "--help" together with an unknown option reports
  // the error and shows no help. If both are given, help wins over version.
  if (g_Options.count("help")) {
    std::cout << VersionLine() << std::endl;
    std::cout << g_OptionsDesc;
    std::exit(EXIT_SUCCESS);
  }
  if (g_Options.count("version")) {
    std::cout << VersionText();
    std::exit(EXIT_SUCCESS);
  }
}

namespace {

std::string TrimBlanks(const std::string& s) {
  // For "  a b " the first kept position is 2 and the last is 4, so 4 - 2 + 1 = 3 characters, "a
  // b", remain. The carriage return is in the set so that lines ending in CR LF compare equal to
  // those the parser saw.
  const size_t first = s.find_first_not_of(" \t\r\n");
  // A blank text must leave here: substr() would throw for a start position of npos.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The line (from 1) of a configuration file that an error of the option parser is about, 0
// when none can be told. The file is read as the parser reads it: "#" starts a comment,
// "[section]" prefixes the keys below it, "key = value" sets the prefixed key. The error names
// an option (the nth line of that key: the second for a key given twice) or quotes a line
// that is neither form.
size_t ConfigErrorLine(const std::string& path, const std::exception& e) {
  std::string name, badLine;
  int occurrence = 1;
  // The syntax error has to be tested first, because it is also an error_with_option_name and
  // would otherwise be searched for by an option name it does not have.
  if (const auto* syntax = dynamic_cast<const invalid_config_file_syntax*>(&e))
    badLine = syntax->tokens();
  else if (const auto* named = dynamic_cast<const error_with_option_name*>(&e)) {
    name = named->get_option_name();
    // The first line with the key was accepted and the second caused the error, so that is the one
    // to find.
    if (dynamic_cast<const multiple_occurrences*>(&e)) occurrence = 2;
  }
  if (name.empty() && badLine.empty()) return 0;
  // Opens the file anew, as the parser has already consumed its own stream. If the file cannot be
  // opened now, the loop does not run and the result is 0.
  std::ifstream in(path);
  std::string prefix;
  size_t number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before any line is skipped, so blank and comment lines are included and the number
    // matches what an editor shows.
    number++;
    // The comment is cut off before trimming, so "port = 1 # note" leaves "port = 1". Without a
    // "#", find() returns npos and substr() keeps the whole line.
    line = TrimBlanks(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    // The line is not empty here, as front() and back() require, and one that starts with "[" and
    // ends with "]" has at least two characters, so size() - 2 cannot wrap around. "[http]" gives
    // the prefix "http.", and "[]" clears it, so the keys below it are unprefixed again.
    if (line.front() == '[' && line.back() == ']') {
      prefix = line.substr(1, line.size() - 2);
      if (!prefix.empty() && prefix.back() != '.') prefix += '.';
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      // The parser quotes the line trimmed and without its comment, so it is compared in the same
      // form.
      if (!badLine.empty() && line == badLine) return number;
      continue;
    }
    if (!name.empty() && prefix + TrimBlanks(line.substr(0, eq)) == name && --occurrence == 0) return number;
  }
  return 0;
}

}  // namespace

// Call it after ReadCommandLine: store() replaces defaults but leaves values that were already
// given, so the command line wins over the file. An empty path means no file and leaves the table
// as it is. Any failure ends the process.
void ReadConfigFile(const std::string& path) {
  if (path.empty()) return;
  std::ifstream config(path, std::ios::in);
  // A directory opens as a stream that reads nothing: refuse it like a missing file.
  std::error_code ec;
  // The form of is_directory that takes an error code returns false when the check fails and does
  // not throw, which matters because this line is outside the try block.
  if (!config.is_open() || std::filesystem::is_directory(path, ec)) {
    std::cerr << "missing/unreadable config file: " << QuoteForError(path) << std::endl;
    std::exit(EXIT_FAILURE);
  }
  try {
    // Keys that the description does not know are refused here, so a misspelt option is reported
    // and not silently skipped. All type, range and text checks of the table also run inside this
    // call.
    store(parse_config_file(config, g_OptionsDesc), g_Options);
  } catch (const std::exception& e) {
    // the file and line the error is about, for the one who has to mend it
    const size_t line = ConfigErrorLine(path, e);
    // The message and the path are quoted separately, so each has its own limit of 200 characters
    // and a long value cannot push the path out of the output.
    std::cerr << QuoteForError(ErrorText(e)) << " (in " << QuoteForError(path);
    if (line) std::cerr << ", line " << line;
    std::cerr << ")" << std::endl;
    std::exit(EXIT_FAILURE);
  }
  // A read error ends the parser's loop just as the end of the file does, so a file read halfway
  // would look complete. The bad state of the stream tells the two apart.
  if (config.bad()) {
    std::cerr << "missing/unreadable config file: " << QuoteForError(path) << std::endl;
    std::exit(EXIT_FAILURE);
  }
}

// Runs the library's closing step. The table's entries have no target variables, notifiers or
// required marks, so values are not copied anywhere and their checks have been done by now; a
// notifier or required() added to the table would take effect here.
void CommitOptions() { notify(g_Options); }

// True if neither the command line nor the file gave the option. Giving a value equal to the
// default still counts as given. A name without an entry throws, and that includes "help" and
// "version" when they were not used.
bool OptionIsDefault(const char* name) {
  if (!g_Options.count(name)) throw std::runtime_error("try to check non-existent option");
  return g_Options[name].defaulted();
}

// Replaces the value of an option that already has an entry and returns false for any other name,
// adding nothing. None of the table's checks run on the new value.
template <typename T>
bool StoreOption(const char* name, const T& value) {
  if (!g_Options.count(name)) return false;
  // Assigns to the held value directly, because store() would not replace one that was given. The
  // new value must have the option's declared type, or a later read in that type fails. The
  // default mark is not touched, so OptionIsDefault gives the same answer as before.
  g_Options.at(name).value() = value;
  notify(g_Options);
  return true;
}

// The template's body is in this source file, so other files can link only to the types
// instantiated here. Setting an option of another type, such as a port, needs a further line like
// this one.
template bool StoreOption<std::string>(const char* name, const std::string& value);

}  // namespace config
}  // namespace i2p
