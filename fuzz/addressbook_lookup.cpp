// Fuzzes the two handlers of name lookups over datagrams: a resolver's answer to a request and
// the book's handling of a response (first byte: which one).
#include <cstdint>
#include <cstdlib>

#include "addressbook/AddressBook.h"
#include "addressbook/AddressResolver.h"
#include "util/Log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  i2p::log::GetLogWriter().SetLogLevelByName("none");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  if (data[0] & 1) {
    static i2p::client::AddressResolver resolver(nullptr);
    static bool once = [] {
      i2p::data::IdentHash h;
      h.Fill(1);
      resolver.AddAddress("known.i2p", h);
      return true;
    }();
    (void)once;
    auto answer = resolver.Answer(data + 1, size - 1);
    if (!answer.empty() && answer.size() != i2p::client::LOOKUP_RESPONSE_SIZE) abort();
  } else {
    static i2p::client::AddressBook book;
    static i2p::data::IdentityEx from;
    book.HandleLookupResponse(from, 53, 54, data + 1, size - 1);
    if (book.GetNumPendingLookups()) abort();
  }
  return 0;
}
