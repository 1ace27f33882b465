#ifndef ZORV_VERSION_H
#define ZORV_VERSION_H

// The router program's version and the I2P network version it speaks.
#define ZORV_PROGRAM_VERSION "3.0.0"
#define I2P_VERSION "0.9.71"

#endif
