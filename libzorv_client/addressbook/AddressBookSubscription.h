#ifndef ZORV_CLIENT_ADDRESS_BOOK_SUBSCRIPTION_H
#define ZORV_CLIENT_ADDRESS_BOOK_SUBSCRIPTION_H

// One subscription of the address book: the URL of a hosts file inside I2P, fetched with an
// HTTP/1.1 GET over an I2P stream (conditional on the validators of the last reply) and
// imported into the book. Download blocks: it runs on a download thread of its own.

#include <cstddef>
#include <string>

#include "data/Identity.h"

namespace i2p {
namespace client {

class AddressBook;

// Limits of one download: the reply's header and body, and the body once inflated.
constexpr size_t SUBSCRIPTION_MAX_HEADER_SIZE = 8192;
constexpr size_t SUBSCRIPTION_MAX_BODY_SIZE = 8388608;
constexpr size_t SUBSCRIPTION_MAX_INFLATED_SIZE = 32 * 1024 * 1024;
constexpr int SUBSCRIPTION_RECEIVE_TIMEOUT = 120;  // seconds
constexpr const char* SUBSCRIPTION_USER_AGENT = "Wget/1.11.4";
constexpr const char* SUBSCRIPTION_ACCEPT_ENCODING =
    "x-i2p-gzip;q=1.0, identity;q=0.5, deflate;q=0, gzip;q=0, *;q=0";

class AddressBookSubscription {
 public:
  AddressBookSubscription(AddressBook& book, const std::string& link) : m_Book(book), m_Link(link) {}

  // One download and import; false on every failure, a 304 and a cut hosts file.
  bool Download();

  const std::string& GetLink() const { return m_Link; }
  const i2p::data::IdentHash& GetIdentHash() const { return m_Ident; }
  const std::string& GetEtag() const { return m_Etag; }
  const std::string& GetLastModified() const { return m_LastModified; }

 private:
  bool Fetch();

  AddressBook& m_Book;
  std::string m_Link, m_Etag, m_LastModified;
  i2p::data::IdentHash m_Ident;
};

// The hosts-file body of a reply: inflated when gzip-encoded, at most maxSize bytes; false
// when it does not inflate or grows beyond the limit.
bool InflateHostsBody(const std::string& body, std::string& out, size_t maxSize = SUBSCRIPTION_MAX_INFLATED_SIZE);

}  // namespace client
}  // namespace i2p

#endif
