#ifndef ZORV_TESTS_ADDRESS_BOOK_TEST_UTIL_H
#define ZORV_TESTS_ADDRESS_BOOK_TEST_UTIL_H

// Helpers of the address-book tests: the option table with given command-line options, a
// data directory of its own, destinations' identities in Base64, files read and written whole.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "addressbook/AddressBook.h"
#include "destination/DestinationTestUtil.h"
#include "util/Config.h"
#include "util/FS.h"

namespace booktest {

// The options as the command line gives them ("--addressbook.enabled=false", ...); reset the
// next time. The shipped subscription URLs are emptied unless given.
inline void SetOptions(std::vector<std::string> args) {
  i2p::config::BuildOptionTable();
  std::vector<std::string> all{"test"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  i2p::config::ReadCommandLine(int(argv.size()), argv.data());
  i2p::config::CommitOptions();
  for (const char* key : {"addressbook.subscriptions", "addressbook.defaulturl"}) {
    bool given = false;
    for (const auto& a : args) given |= a.rfind(std::string("--") + key + "=", 0) == 0;
    if (!given) i2p::config::StoreOption<std::string>(key, std::string());
  }
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

inline std::string BookPath(const std::string& name) { return i2p::fs::JoinDataDir("addressbook", name); }

// A fresh destination identity of the signing type, as a full Base64 destination.
inline std::shared_ptr<const i2p::data::IdentityEx> NewIdentity(
    i2p::data::SigningKeyType sig = i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519) {
  return desttest::NewDestinationKeys(sig).GetPublic();
}

inline std::string Gzip(const std::string& in, int level = Z_DEFAULT_COMPRESSION) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, uLong(in.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace booktest

#endif
