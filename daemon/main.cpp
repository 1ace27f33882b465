#include "Daemon.h"
#include "util/Log.h"

int main(int argc, char* argv[]) {
  auto& daemon = i2p::util::DaemonUnix::Instance();
  daemon.Init(argc, argv);
  if (!daemon.Start()) {
    i2p::util::FlushLog();  // the lines of a failed start, written before the process ends
    return 1;
  }
  daemon.Run();
  daemon.Stop();
  return 0;
}
