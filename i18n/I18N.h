#ifndef ZORV_I18N_H
#define ZORV_I18N_H

// Translations of the web console's and the HTTP proxy's texts: one constant Locale per
// selected language, the table of the languages offered, and the one current Locale that
// serves the whole process. Texts are looked up by their English wording; a text the current
// language lacks is shown in English.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace i2p {
namespace i18n {

// Form index of a plural rule for the count n.
using PluralRule = std::function<int(int)>;

class Locale {
 public:
  // English text to translated text; both are views of constant texts of a language unit.
  using Texts = std::map<std::string_view, std::string_view>;
  // English plural text ("%d days") to the language's forms, indexed by the plural rule.
  using Plurals = std::map<std::string, std::vector<std::string>>;

  Locale(std::string language, bool rightToLeft, const Texts& texts, const Plurals& plurals, PluralRule rule);

  const std::string& GetLanguageKey() const { return m_Language; }
  bool IsRightToLeft() const { return m_RightToLeft; }
  // The translation, or the argument itself (same pointer and length) when there is none.
  std::string_view LookupText(std::string_view text) const;
  // The form for n, or the untranslated singular (n == 1) or plural text.
  std::string LookupPlural(const std::string& singular, const std::string& plural, int n) const;

  const Texts& GetTexts() const { return m_Texts; }
  const Plurals& GetPlurals() const { return m_Plurals; }
  int ApplyPluralRule(int n) const { return m_PluralRule(n); }

 private:
  const std::string m_Language;
  const bool m_RightToLeft;
  const Texts m_Texts;
  const Plurals m_Plurals;
  const PluralRule m_PluralRule;
};

struct LanguageEntry {
  std::string nativeName;  // UTF-8, shown in the console's language menu
  std::string shortCode;   // the page's lang attribute
  std::function<std::shared_ptr<const Locale>()> getLocale;
};

// Ordered by key (byte order), which is the order of the console's language menu.
using LanguageTableType = std::map<std::string, LanguageEntry>;
extern const LanguageTableType LanguageTable;

// Plural rules of the languages.
int PluralOneOther(int n);    // 0 for 1, else 1
int PluralSingle(int n);      // always 0
int PluralZeroOne(int n);     // 1 from 2 on, else 0
int PluralCzech(int n);       // 1 | 2..4 | other
int PluralHebrew(int n);      // by n mod 100: 1 | 2 | 3, 4 | other
int PluralPolish(int n);      // 1 | 2..4 outside the teens | other
int PluralEastSlavic(int n);  // ..1 but not ..11 | ..2-4 outside the teens | other

// The current Locale. Copying and replacing the reference are guarded by one mutex, held only
// for the copy and the swap; a replaced Locale is released outside it.
std::shared_ptr<const Locale> GetCurrentLocale();
void SetCurrentLocale(std::shared_ptr<const Locale> locale);

// Makes a new current Locale for the key (an unknown key, compared exactly, selects english)
// and sets the numeric locale category to the key's name, ignoring the result.
void SelectLocale(const std::string& lang);
// The translation in the current Locale, else the argument itself. Allocates nothing.
std::string_view TranslateText(std::string_view text);
std::string TranslatePlural(const std::string& singular, const std::string& plural, int n);

// For tests: a function that is shown every text passed to TranslateText (null: none).
using TextRecorder = void (*)(std::string_view text);
void SetTextRecorder(TextRecorder recorder);

// The language key of the current Locale ("english" before the first selection).
std::string GetCurrentLanguage();

// The building blocks of one language unit: its text pairs and its four plural entries.
using TextPair = std::pair<std::string_view, std::string_view>;
struct PluralEntry {
  std::string_view english;
  std::vector<std::string_view> forms;
};

// A unit's tables, made once from its constant arrays; every MakeLocale builds a fresh Locale.
class LanguageUnit {
 public:
  template <size_t N>
  LanguageUnit(std::string_view language, bool rightToLeft, const TextPair (&texts)[N],
               std::vector<PluralEntry> plurals, PluralRule rule)
      : LanguageUnit(language, rightToLeft, texts, N, std::move(plurals), std::move(rule)) {}
  LanguageUnit(std::string_view language, bool rightToLeft, const TextPair* texts, size_t numTexts,
               std::vector<PluralEntry> plurals, PluralRule rule);

  std::shared_ptr<const Locale> MakeLocale() const;

 private:
  std::string m_Language;
  bool m_RightToLeft;
  Locale::Texts m_Texts;
  Locale::Plurals m_Plurals;
  PluralRule m_Rule;
};

#define ZORV_LANGUAGE_UNIT(name) \
  namespace name {               \
  std::shared_ptr<const Locale> GetLocale(); \
  }
ZORV_LANGUAGE_UNIT(afrikaans)
ZORV_LANGUAGE_UNIT(armenian)
ZORV_LANGUAGE_UNIT(chinese)
ZORV_LANGUAGE_UNIT(czech)
ZORV_LANGUAGE_UNIT(english)
ZORV_LANGUAGE_UNIT(esperanto)
ZORV_LANGUAGE_UNIT(filipino)
ZORV_LANGUAGE_UNIT(finnish)
ZORV_LANGUAGE_UNIT(french)
ZORV_LANGUAGE_UNIT(german)
ZORV_LANGUAGE_UNIT(hebrew)
ZORV_LANGUAGE_UNIT(hindi)
ZORV_LANGUAGE_UNIT(italian)
ZORV_LANGUAGE_UNIT(persian)
ZORV_LANGUAGE_UNIT(polish)
ZORV_LANGUAGE_UNIT(portuguese)
ZORV_LANGUAGE_UNIT(russian)
ZORV_LANGUAGE_UNIT(spanish)
ZORV_LANGUAGE_UNIT(swedish)
ZORV_LANGUAGE_UNIT(turkish)
ZORV_LANGUAGE_UNIT(turkmen)
ZORV_LANGUAGE_UNIT(ukrainian)
ZORV_LANGUAGE_UNIT(uzbek)
#undef ZORV_LANGUAGE_UNIT

}  // namespace i18n
}  // namespace i2p

#endif
