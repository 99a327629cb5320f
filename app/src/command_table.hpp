#pragma once
// The one list of the 40 page commands: name, then the page arguments in
// table order. S(key) is a JSON string, L(key) a JSON array of strings. The
// dispatcher and the argument reader are made from it, and the page's test
// compares the page's calls with it.
//
//   #define C(name, ...) ...   // one command
//   LOCKWREN_COMMANDS(C, S, L)
#define LOCKWREN_COMMANDS(C, S, L)                        \
  C(toestand)                                             \
  C(terug)                                                \
  C(kies_inloggen)                                        \
  C(kies_aanmelden)                                       \
  C(kies_herstel)                                         \
  C(kies_wachtwoord_wijzigen)                             \
  C(instellingen)                                         \
  C(klaar)                                                \
  C(inloggen_opnieuw)                                     \
  C(opnieuw_inloggen)                                     \
  C(inloggen_om_af_te_maken)                              \
  C(stoppen)                                              \
  C(stoppen_annuleren)                                    \
  C(map_openen)                                           \
  C(uitnodiging_lezen, S(link))                           \
  C(wachtwoord_kiezen, S(wachtwoord), S(herhaling))       \
  C(code_app_geheim)                                      \
  C(code_app_bevestigen, S(code))                         \
  C(herstelcode_verder)                                   \
  C(herstelcode_opnieuw)                                  \
  C(herstelcode_controleren, L(antwoorden))               \
  C(herstelcode_kopieren)                                 \
  C(inloggen, S(adres), S(wachtwoord))                    \
  C(inlog_code, S(code))                                  \
  C(vorig_wachtwoord, S(wachtwoord))                      \
  C(vorig_vergeten)                                       \
  C(vorig_opzijzetten)                                    \
  C(wachtwoord_wijzigen, S(huidig), S(nieuw), S(herhaal)) \
  C(wachtwoord_code, S(code))                             \
  C(herstel_beginnen, S(adres), S(herstelcode))           \
  C(herstel_bevestigen, S(code))                          \
  C(herstel_wachtwoord, S(nieuw), S(herhaal))             \
  C(nieuwe_herstelcode)                                   \
  C(nieuwe_herstelcode_code, S(code))                     \
  C(apparaten)                                            \
  C(apparaat_afmelden, S(writerId), S(code))              \
  C(uitloggen)                                            \
  C(uitloggen_toch)                                       \
  C(uitnodiging_accepteren, S(folderId), S(code))         \
  C(uitnodiging_later, S(folderId))
