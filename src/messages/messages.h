#ifndef DEDUPE_MESSAGES_MESSAGES_H_
#define DEDUPE_MESSAGES_MESSAGES_H_

// The run's own texts in the user's language. Each is written in the source
// in English, marked with N_, and that English text is both the key of its
// translations (po/*.po, compiled into the program) and what the run says
// when there is no translation. po/dedupe.pot is made from the marks by
// xgettext --keyword=N_; CONTRIBUTING.md says how a message is added.

#include <initializer_list>
#include <string>
#include <string_view>

// Marks an English text as a message of the catalogue; it stays that text.
#define N_(english) english

// Picks the language and the character set of the messages from the user's
// settings (the system's own error texts follow the same choice). Called
// once, before the run makes its first message; without it, and when no
// catalogue fits, every message is English.
void choose_message_language();

// The message marked N_(english), in the chosen language and in the
// encoding messages are written in; `english` itself when the catalogue has
// no such text. It never allocates: it also says that memory ran out.
std::string_view translated(std::string_view english);

// `pattern`, a translated text, with its "%s" replaced by the arguments in
// order, or "%N$s" by the Nth argument (a translation may need another
// order); "%%" is a percent sign. A directive without its argument is left
// as it is.
std::string format_message(std::string_view pattern,
                           std::initializer_list<std::string_view> arguments);

#endif  // DEDUPE_MESSAGES_MESSAGES_H_
