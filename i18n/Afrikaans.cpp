// The afrikaans texts of the console and the HTTP proxy.
#include "I18N.h"

namespace i2p {
namespace i18n {
namespace afrikaans {

namespace {

// Each pair holds the exact English wording a caller looks up and its translation; a key that
// differs by one character is never found, and the English is shown. The views point at string
// literals, which last for the whole program, so the maps built from them need no copy of the
// characters.
const TextPair texts[] = {
    {"Accept transit tunnels",
     "Aanvaar transito tonnels"},
    {"Change",
     "Verander"},
    {"Change language",
     "Verander taal"},
    {"Decline transit tunnels",
     "Weier transito tonnels"},
    {"Disabled",
     "Gedeaktiveer"},
    {"ERROR",
     "FOUT"},
    {"Enabled",
     "Geaktiveer"},
    {"Firewalled",
     "Agter 'n brandmuur"},
    {"Force shutdown",
     "Forseer afskakel"},
    {"Local Destinations",
     "Plaaslike bestemmings"},
    {"Main page",
     "Hoofblad"},
    {"Network status",
     "Netwerkstatus"},
    {"OK",
     "OK"},
    {"Offline",
     "Aflyn"},
    {"Received",
     "Ontvang"},
    {"Router commands",
     "Router opdragte"},
    {"Routers",
     "Routers"},
    {"Sent",
     "Gestuur"},
    {"Services",
     "Dienste"},
    {"Start graceful shutdown",
     "Begin grasieuse afskakeling"},
    {"Testing",
     "Besig om te toets"},
    {"Transit",
     "Transito"},
    {"Transports",
     "Vervoere"},
    {"Tunnels",
     "Tonnels"},
    {"Unknown",
     "Onbekend"},
    {"Uptime",
     "Optyd"},
    {"Version",
     "Weergawe"},
};

// Form 0 serves a count of exactly 1 and form 1 the rest: "%d days" gives "%d dag" for 1 but "%d
// dae" for 0 or 5. The %d stays in the looked-up text.
const LanguageUnit unit("afrikaans", false, texts,
                        {
                            {"%d days", {"%d dag", "%d dae"}},
                            {"%d hours", {"%d uur", "%d ure"}},
                            {"%d minutes", {"%d minuut", "%d minute"}},
                            {"%d seconds", {"%d sekonde", "%d sekondes"}},
                        },
                        PluralOneOther);

}  // namespace

// Needs unit to be constructed already, so a static initialiser in another source file must not
// call it.
std::shared_ptr<const Locale> GetLocale() { return unit.MakeLocale(); }

}  // namespace afrikaans
}  // namespace i18n
}  // namespace i2p
