// The language of messages on POSIX: the locale's LC_MESSAGES and LC_CTYPE
// categories, and iconv for the catalogue's texts.
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "platform/message_language.h"

namespace {

// The locale that chooses no language and no character set.
bool is_plain(const char* locale) {
  return std::strcmp(locale, "C") == 0 || std::strcmp(locale, "POSIX") == 0;
}

// "ja_JP.eucJP" and "ja_JP.UTF-8@euro" both speak "ja_JP".
std::string language_of(const char* locale) {
  const std::string name(locale);
  const std::string language = name.substr(0, name.find_first_of(".@"));
  return language == "C" || language == "POSIX" ? std::string() : language;
}

}  // namespace

std::string choose_system_language() {
  // The C library would take its error texts from LANGUAGE before
  // LC_MESSAGES, while the catalogue follows LC_MESSAGES: one message would
  // be in two languages. The run starts no program that could miss it.
  unsetenv("LANGUAGE");
  // Only the two categories messages need: LC_COLLATE and LC_NUMERIC stay
  // "C", so the order of lines and the numbers of the summary never change.
  // A locale that is not installed fails here and leaves everything "C".
  const char* messages = setlocale(LC_MESSAGES, "");
  if (messages == nullptr || is_plain(messages)) return {};
  const std::string language = language_of(messages);
  // LC_CTYPE gives the character set the error texts and the catalogue are
  // written in. Where the environment chooses none (only LC_MESSAGES is
  // set, or LC_CTYPE is plain ASCII, which holds no translation), the
  // messages locale's own character set is the only one that can show them.
  const char* ctype = setlocale(LC_CTYPE, "");
  if (ctype == nullptr || is_plain(ctype)) {
    const std::string messages_locale(messages);
    setlocale(LC_CTYPE, messages_locale.c_str());
  }
  return language;
}

void use_english_system_texts() { setlocale(LC_MESSAGES, "C"); }

bool in_message_encoding(std::string_view utf8, std::string* out) {
  const char* codeset = nl_langinfo(CODESET);
  if (std::strcmp(codeset, "UTF-8") == 0) {
    out->assign(utf8);
    return true;
  }
  const iconv_t to_locale = iconv_open(codeset, "UTF-8");
  if (to_locale == reinterpret_cast<iconv_t>(-1)) return false;
  // No character set takes more than four bytes for one of UTF-8's.
  std::string converted(4 * utf8.size(), '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* to = converted.data();
  std::size_t to_left = converted.size();
  constexpr std::size_t kFailed = static_cast<std::size_t>(-1);
  // A character the set lacks fails the whole text: no '?' in its place.
  const bool whole = iconv(to_locale, &in, &in_left, &to, &to_left) != kFailed &&
                     iconv(to_locale, nullptr, nullptr, &to, &to_left) != kFailed;
  iconv_close(to_locale);
  if (!whole) return false;
  converted.resize(converted.size() - to_left);
  *out = std::move(converted);
  return true;
}
