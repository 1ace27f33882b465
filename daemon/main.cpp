#include "Log.h"

int main(int, char**) {
  i2p::log::GetLogWriter().Start();
  LogPrint(eLogInfo, "Daemon: starting");
  i2p::log::GetLogWriter().Stop();
  return 0;
}
