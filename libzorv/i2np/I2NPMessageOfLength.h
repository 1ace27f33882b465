#ifndef ZORV_I2NP_MESSAGE_OF_LENGTH_H
#define ZORV_I2NP_MESSAGE_OF_LENGTH_H

// I2NP messages whose buffer is allocated at the length asked for and not zero-filled: a
// message writes its bytes before its length covers them.

#include <cstddef>
#include <memory>

#include "i2np/I2NPProtocol.h"

namespace i2p {

// A buffer of bufferLen bytes (the room in front of the header included; at most the long
// buffer's size), for a message whose length is known and does not grow.
std::shared_ptr<I2NPMessage> NewI2NPMessageOfLength(size_t bufferLen);

}  // namespace i2p

#endif
