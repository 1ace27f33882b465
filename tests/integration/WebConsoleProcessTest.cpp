// The web console of a real router without peers, driven with curl.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <regex>

#include "RouterProcess.h"

using namespace zorv_test;

namespace {

// curl's output (headers with -i) for the arguments.
std::string Curl(const std::string& args) {
  std::string out;
  // The shell parses the arguments, so callers quote URLs or headers that hold a space or an
  // ampersand. If popen or curl fails, the text stays empty or short and Status gives 0.
  if (FILE* p = popen(("curl -s -i --max-time 10 " + args + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// "HTTP/1.1 403 Forbidden" gives 403; a reply without such a status line gives 0, which no
// expected code equals.
int Status(const std::string& reply) {
  std::smatch m;
  return std::regex_search(reply, m, std::regex("^HTTP/1.1 ([0-9]{3})")) ? std::stoi(m[1]) : 0;
}

// The console's port from the router's log line.
std::string ConsoleUrl(RouterProcess& r) {
  std::string url;
  // RouterProcess configures the console with port 0, so the real port is known only from the log.
  // If the line does not show up within the wait limit, the URL stays empty and the caller must
  // check for that.
  WaitFor([&] {
    std::smatch m;
    const std::string out = r.Stdout();
    if (!std::regex_search(out, m, std::regex("HTTPServer: Listening on (127\\.0\\.0\\.1:[0-9]+)"))) return false;
    url = "http://" + std::string(m[1]);
    return true;
  });
  return url;
}

}  // namespace

TEST(WebConsoleProcess, HostCheckPagesAndTerminate) {
  TempDir dir;
  RouterProcess r(dir.Path());
  r.Start({});
  const std::string url = ConsoleUrl(r);
  ASSERT_FALSE(url.empty()) << r.Stdout() << r.Stderr();
  const std::string page = Curl(url + "/");
  EXPECT_EQ(Status(page), 200) << page;
  EXPECT_NE(page.find("Refresh: 10"), std::string::npos);
  EXPECT_NE(page.find("<b>Uptime:</b>"), std::string::npos);
  EXPECT_EQ(Status(Curl("-H 'Host: example.com' " + url + "/")), 403);
  // The port in the Host header differs from the console's own, yet the name localhost is enough
  // to be let in.
  EXPECT_EQ(Status(Curl("-H 'Host: localhost:1234' " + url + "/")), 200);
  const std::string commands = Curl(url + "/?page=commands");
  std::smatch m;
  // The token has to come from the served page; the match points into commands, which must
  // therefore outlive m.
  ASSERT_TRUE(std::regex_search(commands, m, std::regex("cmd=terminate&token=([0-9]+)"))) << commands;
  EXPECT_NE(Curl("'" + url + "/?cmd=terminate&token=" + m[1].str() + "'").find("Command accepted"),
            std::string::npos);
  // No signal is sent here: the accepted command alone must end the router with code 0.
  EXPECT_EQ(r.Wait(std::chrono::seconds(30)), 0) << r.Stdout();
}

TEST(WebConsoleProcess, GeneratedPassword) {
  TempDir dir;
  RouterProcess r(dir.Path());
  r.Start({"--http.auth=true", "--loglevel=debug"});
  const std::string url = ConsoleUrl(r);
  ASSERT_FALSE(url.empty()) << r.Stdout();
  const std::string refused = Curl(url + "/");
  EXPECT_EQ(Status(refused), 401);
  EXPECT_NE(refused.find("WWW-Authenticate: Basic realm=\"WebAdmin\""), std::string::npos) << refused;
  const std::string file = r.DataDir() + "/webconsole.password";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The line end must go before the length check and before the password is put into a curl
  // command.
  std::string password = ReadFile(file);
  while (!password.empty() && password.back() == '\n') password.pop_back();
  ASSERT_EQ(password.size(), 16u);
  EXPECT_EQ(Status(Curl("-u zorv:" + password + " " + url + "/")), 200);
  EXPECT_EQ(Status(Curl("-u zorv:wrong " + url + "/")), 401);
  // the password in the target's user information authorises as well
  const std::string withUser = "http://zorv:" + password + "@" + url.substr(7) + "/";
  // curl connects to the plain address and sends the absolute URL as request target, without an
  // Authorization header, so only the target carries the password.
  EXPECT_EQ(Status(Curl("--request-target '" + withUser + "' " + url)), 200);
  const std::string commands = Curl("-u zorv:" + password + " '" + url + "/?page=commands'");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(commands, m, std::regex("cmd=run_peer_test&token=([0-9]+)")));
  // The reply is not checked; the request is made so that a token and a password have passed
  // through before the log is searched.
  Curl("-u zorv:" + password + " '" + url + "/?cmd=run_peer_test&token=" + m[1].str() + "'");
  r.Signal(SIGTERM);
  EXPECT_EQ(r.Wait(std::chrono::seconds(30)), 0);
  const std::string log = r.Stdout();
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find(m[1].str()), std::string::npos);
  // Shows that requests were logged at all; on a log without them the two absence checks above
  // would prove nothing.
  EXPECT_NE(log.find("HTTPServer: Request: "), std::string::npos);
}
