#ifndef DEDUPE_PLATFORM_MESSAGE_LANGUAGE_H_
#define DEDUPE_PLATFORM_MESSAGE_LANGUAGE_H_

// What the system says about the language of messages, and what it takes to
// write them in the user's character set. One implementation per platform
// (message_language_posix.cc, message_language_win32.cc), chosen by the
// build; the catalogue itself is the same everywhere (messages/).

#include <string>
#include <string_view>

// Sets the process up so that the system's own error texts (`error_text`)
// speak the user's language, and returns that language as "ll_CC" or "ll"
// ("ja_JP"); empty for none, or for one the system does not have installed.
// POSIX: LC_ALL, LC_MESSAGES and LANG in their usual order; the character
// set from LC_CTYPE. Windows: the user interface language. Nothing else of
// the locale is touched: the order of lines and the summary never change.
std::string choose_system_language();

// The system's own texts in English again, for a language that dedupe has
// no catalogue for or cannot write: one message is in one language.
void use_english_system_texts();

// `utf8`, a catalogue text, in the encoding messages are written in: the
// locale's character set on POSIX (UTF-8, EUC-JP, ...), UTF-8 on Windows,
// where `write_message` makes the console's characters of it. False when
// that character set cannot hold the text.
bool in_message_encoding(std::string_view utf8, std::string* out);

#endif  // DEDUPE_PLATFORM_MESSAGE_LANGUAGE_H_
