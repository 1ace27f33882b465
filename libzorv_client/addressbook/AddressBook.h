#ifndef ZORV_CLIENT_ADDRESS_BOOK_H
#define ZORV_CLIENT_ADDRESS_BOOK_H

// Addresses and their resolution. An Address is an ident hash or a blinded key (a b33
// address). The address book resolves ".b32.i2p" names and full Base64 destinations; host
// names of its own (".i2p") are not kept yet, so they do not resolve, and its lifecycle
// operations have nothing to start.

#include <memory>
#include <string>
#include <string_view>

#include "data/Blinding.h"
#include "data/Identity.h"

namespace i2p {
namespace client {

struct Address {
  enum { eAddressIndentHash = 0, eAddressBlindedPublicKey = 1, eAddressInvalid = 2 } addressType;
  i2p::data::IdentHash identHash;
  std::shared_ptr<i2p::data::BlindedPublicKey> blindedPublicKey;

  explicit Address(const i2p::data::IdentHash& hash);
  // The text of a ".b32.i2p" name without its suffix: 52 characters or less are a Base32
  // ident hash, longer ones a b33 address.
  explicit Address(std::string_view b32);

  bool IsIdentHash() const { return addressType == eAddressIndentHash; }
  bool IsValid() const { return addressType != eAddressInvalid; }
  std::string ToBase32() const;
  bool operator==(const Address& other) const;
};

class AddressBook {
 public:
  AddressBook() = default;
  ~AddressBook() { Stop(); }
  AddressBook(const AddressBook&) = delete;
  AddressBook& operator=(const AddressBook&) = delete;

  void Start();
  void Stop() {}
  void StartResolvers() {}
  void RestartTimers() {}
  bool IsEnabled() const { return m_IsEnabled; }

  // Null when the name cannot be resolved (now). Any thread.
  std::shared_ptr<const Address> GetAddress(std::string_view address);
  // The entry of exactly this host name: none are kept yet.
  std::shared_ptr<const Address> FindAddress(std::string_view) { return nullptr; }

 private:
  bool m_IsEnabled = true;
};

}  // namespace client
}  // namespace i2p

#endif
