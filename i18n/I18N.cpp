#include "I18N.h"

#include <algorithm>

namespace i2p {
namespace i18n {

namespace {
const std::string kDefaultLanguage = "english";
std::string g_CurrentLanguage = kDefaultLanguage;
}  // namespace

const std::vector<std::string>& GetLanguageKeys() {
  static const std::vector<std::string> keys = {kDefaultLanguage};
  return keys;
}

void SelectLocale(const std::string& lang) {
  const auto& keys = GetLanguageKeys();
  g_CurrentLanguage = std::find(keys.begin(), keys.end(), lang) != keys.end() ? lang : kDefaultLanguage;
}

const std::string& GetCurrentLanguage() { return g_CurrentLanguage; }

}  // namespace i18n
}  // namespace i2p
