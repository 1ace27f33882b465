/*
 * Sets and reads the calling thread's name through pthread calls, cutting it to 15 characters
 * first because Linux refuses a longer name instead of shortening it.
 */
#include "util/ThreadName.h"

#include <pthread.h>

namespace i2p {
namespace util {

static constexpr size_t kMaxThreadNameLength = 15;

void SetThreadName(const std::string& name) {
  std::string n = name.substr(0, kMaxThreadNameLength);
#if defined(__APPLE__)
  pthread_setname_np(n.c_str());
#else
  pthread_setname_np(pthread_self(), n.c_str());
#endif
}

std::string GetThreadName() {
  char buf[64] = {0};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

}  // namespace util
}  // namespace i2p
