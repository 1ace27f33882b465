/*
 * Turns English texts into the current language by map lookup, falling back to the English given.
 * Each language unit builds its tables once; selecting a language goes through LanguageTable,
 * copies that unit's tables into a new immutable Locale and swaps it in as the process-wide
 * current one. Readers take a shared reference under the mutex and search after releasing it, so a
 * switch never disturbs a lookup in progress.
 */
#include "I18N.h"

#include <atomic>
#include <clocale>
#include <mutex>

namespace i2p {
namespace i18n {

// Copying the text map copies only views, so the characters behind them must outlive this Locale;
// plural forms are owned strings.
Locale::Locale(std::string language, bool rightToLeft, const Texts& texts, const Plurals& plurals, PluralRule rule)
    : m_Language(std::move(language)),
      m_RightToLeft(rightToLeft),
      m_Texts(texts),
      m_Plurals(plurals),
      m_PluralRule(std::move(rule)) {}

std::string_view Locale::LookupText(std::string_view text) const {
  auto it = m_Texts.find(text);
  // A miss returns the caller's own view, valid only as long as the caller's buffer.
  return it != m_Texts.end() ? it->second : text;
}

std::string Locale::LookupPlural(const std::string& singular, const std::string& plural, int n) const {
  // The plural wording alone is the key; singular serves only the fallback.
  auto it = m_Plurals.find(plural);
  if (it != m_Plurals.end()) {
    const int i = m_PluralRule(n);
    // A rule may yield an index the entry has no form for, such as 2 with two forms; English is
    // then used.
    if (i >= 0 && static_cast<size_t>(i) < it->second.size()) return it->second[i];
  }
  return n == 1 ? singular : plural;
}

// n % k takes the sign of n, so a negative count never meets a test for 1 or for 2 to 4.
int PluralOneOther(int n) { return n == 1 ? 0 : 1; }
int PluralSingle(int) { return 0; }
// Zero shares form 0 with one here, whereas PluralOneOther gives it form 1.
int PluralZeroOne(int n) { return n >= 2 ? 1 : 0; }
// The whole count is tested, not its last digit, so 22 gives form 2.
int PluralCzech(int n) { return n == 1 ? 0 : (n >= 2 && n <= 4) ? 1 : 2; }
int PluralHebrew(int n) {
  // 102 leaves 2 and so takes form 1, like 2 itself.
  const int r = n % 100;
  return r == 1 ? 0 : r == 2 ? 1 : (r == 3 || r == 4) ? 2 : 3;
}
namespace {
bool IsFewOutsideTeens(int n) {
  // 22 and 102 pass, while 12 and 112 fail because their last two digits lie within 10 to 19.
  const int r10 = n % 10, r100 = n % 100;
  return r10 >= 2 && r10 <= 4 && (r100 < 10 || r100 >= 20);
}
}  // namespace
// 21 gives form 2, as only 1 itself takes form 0.
int PluralPolish(int n) { return n == 1 ? 0 : IsFewOutsideTeens(n) ? 1 : 2; }
// 21 gives form 0, 11 form 2 and 24 form 1.
int PluralEastSlavic(int n) { return (n % 10 == 1 && n % 100 != 11) ? 0 : IsFewOutsideTeens(n) ? 1 : 2; }

LanguageUnit::LanguageUnit(std::string_view language, bool rightToLeft, const TextPair* texts, size_t numTexts,
                           std::vector<PluralEntry> plurals, PluralRule rule)
    : m_Language(language), m_RightToLeft(rightToLeft), m_Rule(std::move(rule)) {
  // With a duplicate English text, emplace keeps the first pair.
  for (size_t i = 0; i < numTexts; i++) m_Texts.emplace(texts[i].first, texts[i].second);
  for (const auto& p : plurals) {
    std::vector<std::string> forms(p.forms.begin(), p.forms.end());
    m_Plurals.emplace(std::string(p.english), std::move(forms));
  }
}

std::shared_ptr<const Locale> LanguageUnit::MakeLocale() const {
  return std::make_shared<const Locale>(m_Language, m_RightToLeft, m_Texts, m_Plurals, m_Rule);
}

// Entries hold functions, not Locales, so no Locale is built until its language is selected.
const LanguageTableType LanguageTable = {
    {"afrikaans", {"Afrikaans", "af", afrikaans::GetLocale}},
    {"armenian", {"h\u0561\u0575\u0565\u0580\u0567\u0576", "hy", armenian::GetLocale}},
    {"chinese", {"\u7b80\u4f53\u5b57", "zh-CN", chinese::GetLocale}},
    {"czech", {"\u010de\u0161tina", "cs", czech::GetLocale}},
    {"english", {"English", "en", english::GetLocale}},
    {"esperanto", {"Esperanto", "eo", esperanto::GetLocale}},
    {"filipino", {"Wikang Filipino", "fil", filipino::GetLocale}},
    {"finnish", {"Suomi", "fi", finnish::GetLocale}},
    {"french", {"Fran\u00e7ais", "fr", french::GetLocale}},
    {"german", {"Deutsch", "de", german::GetLocale}},
    {"hebrew", {"\u05e2\u05b4\u05d1\u05b0\u05e8\u05b4\u05d9\u05ea", "he", hebrew::GetLocale}},
    {"hindi", {"\u0939\u093f\u0928\u094d\u0926\u0940", "hi", hindi::GetLocale}},
    {"italian", {"Italiano", "it", italian::GetLocale}},
    {"persian", {"\u0641\u0627\u0631\u0633\u06cc", "fa", persian::GetLocale}},
    {"polish", {"Polski", "pl", polish::GetLocale}},
    {"portuguese", {"Portugu\u00eas", "pt", portuguese::GetLocale}},
    {"russian", {"\u0420\u0443\u0441\u0441\u043a\u0438\u0439 \u044f\u0437\u044b\u043a", "ru", russian::GetLocale}},
    {"spanish", {"Espa\u00f1ol", "es", spanish::GetLocale}},
    {"swedish", {"Svenska", "sv", swedish::GetLocale}},
    {"turkish", {"T\u00fcrk dili", "tr", turkish::GetLocale}},
    {"turkmen", {"T\u00fcrkmen dili", "tk", turkmen::GetLocale}},
    {"ukrainian",
     {"\u0423\u043a\u0440\u0430\u0457\u0301\u043d\u0441\u044c\u043a\u0430 \u043c\u043e\u0301\u0432\u0430", "uk",
      ukrainian::GetLocale}},
    {"uzbek", {"O\u02bbzbek", "uz", uzbek::GetLocale}},
};

namespace {
std::mutex g_CurrentLocaleMutex;
// Null until the first selection; lookups then return English.
std::shared_ptr<const Locale> g_CurrentLocale;
std::atomic<TextRecorder> g_TextRecorder{nullptr};
}  // namespace

void SetTextRecorder(TextRecorder recorder) { g_TextRecorder = recorder; }

std::shared_ptr<const Locale> GetCurrentLocale() {
  std::lock_guard<std::mutex> l(g_CurrentLocaleMutex);
  return g_CurrentLocale;
}

void SetCurrentLocale(std::shared_ptr<const Locale> locale) {
  {
    std::lock_guard<std::mutex> l(g_CurrentLocaleMutex);
    g_CurrentLocale.swap(locale);
  }
  // the previous Locale, now in locale, is released here, outside the lock
}

void SelectLocale(const std::string& lang) {
  auto it = LanguageTable.find(lang);
  if (it != LanguageTable.end()) {
    SetCurrentLocale(it->second.getLocale());
    // This changes number formatting for the whole process; a name the platform doesn't know
    // leaves the category as it was.
    std::setlocale(LC_NUMERIC, lang.c_str());
  } else {
    SetCurrentLocale(english::GetLocale());
    std::setlocale(LC_NUMERIC, "english");
  }
}

std::string_view TranslateText(std::string_view text) {
  // One load into a local keeps the tested pointer and the called one the same. The recorder sees
  // the English text even when no Locale is set.
  if (auto recorder = g_TextRecorder.load(std::memory_order_relaxed)) recorder(text);
  // The local reference keeps the Locale alive during the lookup; the returned view may outlast it
  // because it points at constant text or the caller's.
  auto locale = GetCurrentLocale();
  return locale ? locale->LookupText(text) : text;
}

std::string TranslatePlural(const std::string& singular, const std::string& plural, int n) {
  auto locale = GetCurrentLocale();
  if (!locale) return n == 1 ? singular : plural;
  return locale->LookupPlural(singular, plural, n);
}

std::string GetCurrentLanguage() {
  auto locale = GetCurrentLocale();
  // The key is copied into the result before the local reference is dropped.
  return locale ? locale->GetLanguageKey() : std::string("english");
}

}  // namespace i18n
}  // namespace i2p
