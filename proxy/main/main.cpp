// glimmet-proxy: a volunteer proxy of the glimmet network. It polls the network's broker for
// clients, answers their WebRTC offers and relays their data channels to the relay.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <boost/program_options.hpp>

#include "common/Log.h"
#include "lib/GlimmetProxy.h"

namespace po = boost::program_options;

namespace {

// The host names of the relays that the broker assigns.
constexpr const char* kRelayDomainNamePattern = "glimmet.net$";
constexpr uint64_t kDefaultCapacity = 4;

void PrintUsage(std::ostream& os, const char* program, const po::options_description& options) {
  os << "Usage of " << program << ":\n" << options;
}

[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks still running end with the process.
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT reaches only the interrupt task: block it before any other thread exists.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  std::string capacityText;
  po::options_description options("Options");
  options.add_options()("help,h", "show this help")(
      "capacity", po::value<std::string>(&capacityText)->default_value(std::to_string(kDefaultCapacity)),
      "most people helped at once");
  po::variables_map vm;
  uint64_t capacity = kDefaultCapacity;
  try {
    auto parsed = po::command_line_parser(argc, argv)
                      .options(options)
                      .style(po::command_line_style::default_style | po::command_line_style::allow_long_disguise)
                      .run();
    // The program takes flags only: any other word is a mistake, not something to ignore.
    for (const auto& o : parsed.options)
      if ((o.string_key.empty() || o.position_key >= 0) && !o.value.empty())
        throw po::error("unexpected argument: " + o.value.front());
    po::store(parsed, vm);
    po::notify(vm);
    // Digits only: a sign or anything else is refused (the stream reading of unsigned
    // numbers would take "-1" as the largest value).
    auto [end, ec] = std::from_chars(capacityText.data(), capacityText.data() + capacityText.size(), capacity);
    if (ec != std::errc() || end != capacityText.data() + capacityText.size() || capacityText.empty()) {
      po::invalid_option_value bad(capacityText);
      bad.set_option_name("capacity");  // the message names the option, as "--capacity"
      bad.set_prefix(po::command_line_style::allow_long);
      throw bad;
    }
  } catch (const po::error& e) {
    std::cerr << e.what() << "\n";
    PrintUsage(std::cerr, argv[0], options);
    Exit(2);
  }
  if (vm.count("help")) {
    PrintUsage(std::cout, argv[0], options);
    Exit(0);
  }

  auto proxy = std::make_shared<glimmet::GlimmetProxy>();
  proxy->Capacity = capacity;
  proxy->ProxyType = "velmora";
  proxy->RelayDomainNamePattern = kRelayDomainNamePattern;

  std::thread([proxy, interrupt] {
    bool stopped = false;
    while (true) {
      int sig = 0;
      if (sigwait(&interrupt, &sig) != 0) continue;
      // Only the first interrupt stops the proxy; later ones have no effect.
      if (!stopped) {
        stopped = true;
        proxy->Stop();
      }
    }
  }).detach();

  glimmet::LogLine("glimmet proxy starting");
  glimmet::Error err = proxy->Start();
  if (err) {
    glimmet::LogLine(err.Text());
    Exit(1);
  }
  Exit(0);
}
