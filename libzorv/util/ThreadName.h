#ifndef ZORV_THREAD_NAME_H
#define ZORV_THREAD_NAME_H

#include <string>

namespace i2p {
namespace util {

// Names the calling thread so the system shows it (/proc/<pid>/task/*/comm).
// Linux keeps at most 15 characters; longer names are cut.
void SetThreadName(const std::string& name);
std::string GetThreadName();

}  // namespace util
}  // namespace i2p

#endif
