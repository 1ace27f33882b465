#ifndef ZORV_I18N_H
#define ZORV_I18N_H

// The web console's language.

#include <string>
#include <vector>

namespace i2p {
namespace i18n {

// Keys of the languages the console offers.
const std::vector<std::string>& GetLanguageKeys();
// Selects the language by key; an unknown key selects english.
void SelectLocale(const std::string& lang);
const std::string& GetCurrentLanguage();

}  // namespace i18n
}  // namespace i2p

#endif
