#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <new>
#include <set>
#include <thread>

#include "I18N.h"
#include "I18NKeys.h"

using i2p::i18n::LanguageTable;

namespace {

// Allocations made on this thread while counting is on.
thread_local bool g_Counting = false;
thread_local size_t g_Allocations = 0;

// The printf conversions of a text, in order ("%d", "%s", ...); "%%" is no conversion.
std::string Conversions(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i++)
    if (text[i] == '%') {
      if (text[i + 1] == '%') {
        i++;
        continue;
      }
      out += text[i + 1];
    }
  return out;
}

struct Row {
  const char* key;
  const char* nativeName;
  const char* shortCode;
  bool rtl;
  size_t texts;
  size_t forms;
};

// The languages offered, their names and codes, and how much each translates.
const Row kRows[] = {
    {"afrikaans", "Afrikaans", "af", false, 27, 2},
    {"armenian", "h\u0561\u0575\u0565\u0580\u0567\u0576", "hy", false, 145, 2},
    {"chinese", "\u7b80\u4f53\u5b57", "zh-CN", false, 163, 1},
    {"czech", "\u010de\u0161tina", "cs", false, 163, 3},
    {"english", "English", "en", false, 0, 0},
    {"esperanto", "Esperanto", "eo", false, 163, 2},
    {"filipino", "Wikang Filipino", "fil", false, 163, 2},
    {"finnish", "Suomi", "fi", false, 163, 2},
    {"french", "Fran\u00e7ais", "fr", false, 163, 2},
    {"german", "Deutsch", "de", false, 159, 2},
    {"hebrew", "\u05e2\u05b4\u05d1\u05b0\u05e8\u05b4\u05d9\u05ea", "he", true, 139, 4},
    {"hindi", "\u0939\u093f\u0928\u094d\u0926\u0940", "hi", false, 163, 2},
    {"italian", "Italiano", "it", false, 163, 2},
    {"persian", "\u0641\u0627\u0631\u0633\u06cc", "fa", false, 163, 2},
    {"polish", "Polski", "pl", false, 163, 3},
    {"portuguese", "Portugu\u00eas", "pt", false, 163, 2},
    {"russian", "\u0420\u0443\u0441\u0441\u043a\u0438\u0439 \u044f\u0437\u044b\u043a", "ru", false, 163, 3},
    {"spanish", "Espa\u00f1ol", "es", false, 163, 2},
    {"swedish", "Svenska", "sv", false, 159, 2},
    {"turkish", "T\u00fcrk dili", "tr", false, 57, 2},
    {"turkmen", "T\u00fcrkmen dili", "tk", false, 145, 2},
    {"ukrainian",
     "\u0423\u043a\u0440\u0430\u0457\u0301\u043d\u0441\u044c\u043a\u0430 \u043c\u043e\u0301\u0432\u0430", "uk",
     false, 163, 3},
    {"uzbek", "O\u02bbzbek", "uz", false, 163, 2},
};

struct EnglishAfter {
  ~EnglishAfter() {
    i2p::i18n::SelectLocale("english");
    std::setlocale(LC_NUMERIC, "C");
  }
};

}  // namespace

// Counting replacements of the global allocation functions (malloc and free underneath).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(size_t size) {
  if (g_Counting) g_Allocations++;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

TEST(I18N, LanguageTableAndUnits) {
  ASSERT_EQ(std::size(zorv_test::kTranslatedKeys), 163u);
  const std::set<std::string_view> keys(std::begin(zorv_test::kTranslatedKeys), std::end(zorv_test::kTranslatedKeys));
  ASSERT_EQ(keys.size(), 163u);
  const std::set<std::string> pluralKeys = {"%d days", "%d hours", "%d minutes", "%d seconds"};
  ASSERT_EQ(LanguageTable.size(), std::size(kRows));
  auto row = std::begin(kRows);
  for (const auto& [key, entry] : LanguageTable) {
    SCOPED_TRACE(key);
    ASSERT_EQ(key, row->key);  // the table's order is the rows' order
    EXPECT_EQ(entry.nativeName, row->nativeName);
    EXPECT_EQ(entry.shortCode, row->shortCode);
    auto locale = entry.getLocale();
    ASSERT_TRUE(locale);
    EXPECT_EQ(locale->GetLanguageKey(), key);
    EXPECT_EQ(locale->IsRightToLeft(), row->rtl);
    EXPECT_NE(entry.getLocale(), locale);  // a fresh Locale every time
    EXPECT_EQ(locale->GetTexts().size(), row->texts);
    for (const auto& [english, translated] : locale->GetTexts()) {
      EXPECT_TRUE(keys.count(english)) << "not a key: " << english;
      EXPECT_EQ(Conversions(translated), Conversions(english)) << english << " -> " << translated;
      EXPECT_FALSE(translated.empty()) << english;
    }
    if (row->texts) {
      ASSERT_EQ(locale->GetPlurals().size(), 4u);
      for (const auto& [english, forms] : locale->GetPlurals()) {
        EXPECT_TRUE(pluralKeys.count(english)) << english;
        EXPECT_EQ(forms.size(), row->forms) << english;
        for (const auto& form : forms) EXPECT_TRUE(Conversions(form) == "d" || Conversions(form).empty()) << form;
      }
    } else {
      EXPECT_TRUE(locale->GetPlurals().empty());
    }
    ++row;
  }
}

TEST(I18N, PluralRules) {
  struct Case {
    int (*rule)(int);
    const char* name;
    std::vector<std::vector<int>> countsByForm;
  };
  const Case cases[] = {
      {i2p::i18n::PluralEastSlavic, "east-slavic",
       {{1, 21, 101, 201}, {2, 3, 4, 22, 102, 122}, {0, 5, 11, 12, 14, 25, 111, 112, -21}}},
      {i2p::i18n::PluralPolish, "polish", {{1}, {2, 22, 102}, {0, 5, 12, 21, 101, -22}}},
      {i2p::i18n::PluralCzech, "czech", {{1}, {2, 3, 4}, {0, 5, 22, -3}}},
      {i2p::i18n::PluralHebrew, "hebrew", {{1, 101}, {2, 102}, {3, 4, 104}, {0, 5, 11, -1}}},
      {i2p::i18n::PluralZeroOne, "zero-one", {{0, 1, -1}, {2, 5}}},
      {i2p::i18n::PluralOneOther, "one-other", {{1}, {0, 2, -1}}},
      {i2p::i18n::PluralSingle, "single", {{0, 1, 2, 5, 100, -1}}},
  };
  for (const auto& c : cases)
    for (size_t form = 0; form < c.countsByForm.size(); form++)
      for (int n : c.countsByForm[form]) EXPECT_EQ(c.rule(n), int(form)) << c.name << " " << n;
}

TEST(I18N, SelectionAndLookups) {
  EnglishAfter restore;
  for (const char* key : {"Russian", "", "klingon"}) {
    i2p::i18n::SelectLocale("russian");
    i2p::i18n::SelectLocale(key);
    EXPECT_EQ(i2p::i18n::GetCurrentLocale()->GetLanguageKey(), "english") << key;
  }
  i2p::i18n::SelectLocale("english");
  const std::string_view text = "Uptime";
  g_Counting = true;
  const auto result = i2p::i18n::TranslateText(text);
  const auto missing = i2p::i18n::TranslateText("no such text in any language");
  g_Counting = false;
  EXPECT_EQ(g_Allocations, 0u);
  EXPECT_EQ(result.data(), text.data());
  EXPECT_EQ(result.size(), text.size());
  EXPECT_EQ(missing, "no such text in any language");
  EXPECT_EQ(i2p::i18n::TranslatePlural("%d day", "%d days", 1), "%d day");
  for (int n : {0, 2, -1}) EXPECT_EQ(i2p::i18n::TranslatePlural("%d day", "%d days", n), "%d days") << n;
  // every language's missing text comes back as the same view, without allocating
  for (const auto& [key, entry] : LanguageTable) {
    i2p::i18n::SelectLocale(key);
    g_Allocations = 0;
    g_Counting = true;
    const auto same = i2p::i18n::TranslateText(text.substr(0, 3));
    g_Counting = false;
    EXPECT_EQ(g_Allocations, 0u) << key;
    EXPECT_EQ(same.data(), text.data()) << key;
    EXPECT_EQ(i2p::i18n::GetCurrentLanguage(), key);
  }
}

// A lookup keeps the Locale it took while another thread swaps in new ones.
TEST(I18N, LookupsWhileTheLanguageChanges) {
  EnglishAfter restore;
  std::atomic<bool> stop{false};
  std::atomic<long> lookups{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++)
    readers.emplace_back([&] {
      while (!stop) {
        auto t = i2p::i18n::TranslateText("Uptime");
        auto p = i2p::i18n::TranslatePlural("%d second", "%d seconds", 5);
        if (t.empty() || p.empty()) std::abort();
        lookups++;
      }
    });
  const char* langs[] = {"russian", "german", "hebrew", "english", "chinese"};
  for (int i = 0; i < 500; i++) i2p::i18n::SelectLocale(langs[i % 5]);
  while (lookups < 1000) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GE(lookups.load(), 1000);
}
