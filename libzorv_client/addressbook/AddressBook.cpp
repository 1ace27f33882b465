#include "addressbook/AddressBook.h"

#include <cstring>

#include "util/Base.h"
#include "util/Config.h"
#include "util/Log.h"

namespace i2p {
namespace client {

namespace {
constexpr std::string_view kB32Suffix = ".b32.i2p";
constexpr std::string_view kI2PSuffix = ".i2p";
constexpr size_t kBase32HashLen = 52;
}  // namespace

Address::Address(const i2p::data::IdentHash& hash) : addressType(eAddressIndentHash), identHash(hash) {}

Address::Address(std::string_view b32) : addressType(eAddressInvalid) {
  std::memset(identHash.data(), 0, 32);
  if (b32.size() > kBase32HashLen) {
    auto key = std::make_shared<i2p::data::BlindedPublicKey>(std::string(b32));
    if (key->IsValid()) {
      blindedPublicKey = std::move(key);
      addressType = eAddressBlindedPublicKey;
    }
  } else if (i2p::data::DecodeBase32(b32.data(), b32.size(), identHash.data(), 32) > 0)
    addressType = eAddressIndentHash;
}

std::string Address::ToBase32() const {
  if (addressType == eAddressBlindedPublicKey && blindedPublicKey) return blindedPublicKey->ToB33();
  if (addressType == eAddressIndentHash) return identHash.ToBase32();
  return {};
}

bool Address::operator==(const Address& other) const {
  if (addressType != other.addressType) return false;
  switch (addressType) {
    case eAddressIndentHash:
      return identHash == other.identHash;
    case eAddressBlindedPublicKey:
      return blindedPublicKey && other.blindedPublicKey &&
             blindedPublicKey->GetSigType() == other.blindedPublicKey->GetSigType() &&
             blindedPublicKey->GetBlindedSigType() == other.blindedPublicKey->GetBlindedSigType() &&
             !std::memcmp(blindedPublicKey->GetPublicKey(), other.blindedPublicKey->GetPublicKey(), 32);
    default:
      return false;
  }
}

void AddressBook::Start() { i2p::config::QueryOption("addressbook.enabled", m_IsEnabled); }

std::shared_ptr<const Address> AddressBook::GetAddress(std::string_view address) {
  const auto pos = address.find(kB32Suffix);
  if (pos != std::string_view::npos) {
    auto addr = std::make_shared<const Address>(address.substr(0, pos));
    return addr->IsValid() ? addr : nullptr;
  }
  if (address.size() >= kI2PSuffix.size() && address.substr(address.size() - kI2PSuffix.size()) == kI2PSuffix) {
    if (!m_IsEnabled) return nullptr;
    auto addr = FindAddress(address);
    if (addr) return addr->IsValid() ? addr : nullptr;
    LogPrint(eLogDebug, "Addressbook: No host names are kept yet: ", address);
    return nullptr;
  }
  i2p::data::IdentityEx ident;
  if (!ident.FromBase64(std::string(address))) return nullptr;
  return std::make_shared<const Address>(ident.GetIdentHash());
}

}  // namespace client
}  // namespace i2p
