#ifndef ZORV_CLIENT_TORRENT_BENCODE_H
#define ZORV_CLIENT_TORRENT_BENCODE_H

// The bencode reader and writer of the BitTorrent client. The reader builds no tree: it walks a
// byte view, hands each dictionary entry or list element to a callback that takes what it
// understands (returning the bytes it consumed, 0 for "not mine") and skips the rest itself.
// Every reader returns the bytes it consumed from the start of its view, 0 on failure, and logs
// nothing; strings come back as views into the caller's buffer. The writer joins already encoded
// parts into std::string values.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace i2p {
namespace torrents {

// Containers skipped by the walker may nest this deep below the walked one (counted from 0);
// a skipped container at the last depth must be empty.
constexpr unsigned BENCODE_MAX_SKIP_LEVEL = 10;

// A non-owning reference to a callable, so that walking allocates nothing.
template <typename Sig>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  FunctionRef() = default;
  FunctionRef(std::nullptr_t) {}
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)
      : m_Object(const_cast<void*>(static_cast<const void*>(&f))), m_Call([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  explicit operator bool() const { return m_Call != nullptr; }
  R operator()(Args... args) const { return m_Call(m_Object, std::forward<Args>(args)...); }

 private:
  void* m_Object = nullptr;
  R (*m_Call)(void*, Args...) = nullptr;
};

// (key, rest from the value to the end of the input) -> bytes of the value consumed, 0 = skip it.
using DictionaryCallback = FunctionRef<size_t(std::string_view key, std::string_view rest)>;
// (rest from the element to the end of the input) -> bytes consumed, 0 = skip it.
using ListCallback = FunctionRef<size_t(std::string_view rest)>;

size_t ExtractString(std::string_view in, std::string_view& result);
size_t ExtractInteger(std::string_view in, int64_t& result);
size_t ParseDictionary(std::string_view in, DictionaryCallback callback, unsigned level = 0);
size_t ParseList(std::string_view in, ListCallback callback, unsigned level = 0);
size_t SkipElement(std::string_view in, unsigned level = 0);
// The string elements of a list; other elements are skipped. On failure the vector keeps what
// was collected before it.
size_t ParseStringList(std::string_view in, std::vector<std::string_view>& result);
// Key -> encoded value of a dictionary; the first value of a repeated key stays. Cleared on failure.
size_t ParseDictionaryToMap(std::string_view in, std::map<std::string_view, std::string_view>& result);

std::string CreateString(std::string_view s);
std::string CreateInteger(int64_t value);
// Entries in the order given (callers give ascending keys); a pair whose key or encoded value
// is empty is left out.
std::string CreateDictionary(std::initializer_list<std::pair<std::string_view, std::string_view>> entries);
std::string CreateDictionary(const std::vector<std::pair<std::string_view, std::string_view>>& entries);
std::string CreateList(std::initializer_list<std::string_view> elements);
std::string CreateList(const std::vector<std::string>& elements);

}  // namespace torrents
}  // namespace i2p

#endif
