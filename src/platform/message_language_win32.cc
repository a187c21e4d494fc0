// The language of messages on Windows: the user interface language. The
// texts stay UTF-8 here; write_message shows them as the console does.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/message_language.h"
#include "platform/platform_win32.h"

namespace {

// The language error_text asks the system for: 0 lets the system choose,
// which is the user interface language.
LANGID system_text_language = 0;

std::string locale_part(LCID locale, LCTYPE part) {
  wchar_t text[16];
  const int length = GetLocaleInfoW(locale, part, text, sizeof text / sizeof text[0]);
  return length > 1 ? narrow(text, static_cast<std::size_t>(length - 1)) : std::string();
}

}  // namespace

std::string choose_system_language() {
  const LCID locale = MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT);
  const std::string language = locale_part(locale, LOCALE_SISO639LANGNAME);
  const std::string country = locale_part(locale, LOCALE_SISO3166CTRYNAME);
  if (language.empty() || country.empty()) return language;
  return language + "_" + country;
}

void use_english_system_texts() {
  system_text_language = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
}

LANGID error_text_language() { return system_text_language; }

bool in_message_encoding(std::string_view utf8, std::string* out) {
  out->assign(utf8);
  return true;
}
