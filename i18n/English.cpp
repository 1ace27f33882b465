// The english unit has no translations: every lookup returns the English text.
#include "I18N.h"

namespace i2p {
namespace i18n {
namespace english {

namespace {
const LanguageUnit unit("english", false, static_cast<const TextPair*>(nullptr), 0, {}, PluralOneOther);
}  // namespace

std::shared_ptr<const Locale> GetLocale() { return unit.MakeLocale(); }

}  // namespace english
}  // namespace i18n
}  // namespace i2p
