#include "messages/messages.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "messages/catalogue.h"
#include "platform/message_language.h"

namespace {

// The chosen catalogue's keys and its texts, already in the encoding
// messages are written in: made once at the start, so that no message
// needs a conversion, or memory, later.
struct ChosenTexts {
  std::span<const CatalogueEntry> entries;
  std::vector<std::string> texts;
};

ChosenTexts& chosen() {
  static ChosenTexts texts;
  return texts;
}

// "ja_JP" is served by a catalogue for "ja_JP", else by one for "ja".
const Catalogue* catalogue_for(const std::string& language) {
  const std::string base = language.substr(0, language.find('_'));
  const Catalogue* fallback = nullptr;
  for (const Catalogue& catalogue : message_catalogues()) {
    if (language == catalogue.language) return &catalogue;
    if (base == catalogue.language) fallback = &catalogue;
  }
  return fallback;
}

}  // namespace

void choose_message_language() {
  const std::string language = choose_system_language();
  const Catalogue* catalogue = language.empty() ? nullptr : catalogue_for(language);
  ChosenTexts texts;
  if (catalogue != nullptr) {
    texts.entries = catalogue->entries;
    for (const CatalogueEntry& entry : catalogue->entries) {
      std::string text;
      if (!in_message_encoding(entry.text, &text)) {
        catalogue = nullptr;  // a character set that cannot show them all
        break;
      }
      texts.texts.push_back(std::move(text));
    }
  }
  if (catalogue == nullptr) {
    // English texts beside the system's in another language would make
    // one message of two languages.
    if (!language.empty()) use_english_system_texts();
    return;
  }
  chosen() = std::move(texts);
}

std::string_view translated(std::string_view english) {
  const ChosenTexts& texts = chosen();
  for (std::size_t i = 0; i < texts.texts.size(); ++i) {
    if (english == texts.entries[i].english) return texts.texts[i];
  }
  return english;
}

std::string format_message(std::string_view pattern,
                           std::initializer_list<std::string_view> arguments) {
  std::string message;
  std::size_t next_argument = 0;
  for (std::size_t at = 0; at < pattern.size();) {
    const std::size_t percent = pattern.find('%', at);
    message.append(pattern.substr(at, percent - at));
    if (percent == std::string_view::npos) break;
    at = percent + 1;
    if (pattern.substr(at, 1) == "%") {
      message += '%';
      ++at;
      continue;
    }
    // "%s", or "%N$s" with N from 1 to 9.
    std::size_t argument = next_argument;
    std::size_t length = 1;
    if (pattern.size() > at + 2 && pattern[at] >= '1' && pattern[at] <= '9' &&
        pattern[at + 1] == '$') {
      argument = static_cast<std::size_t>(pattern[at] - '1');
      length = 3;
    }
    const bool directive = pattern.substr(at + length - 1, 1) == "s";
    if (!directive || argument >= arguments.size()) {
      message += '%';  // not one of ours: kept as written
      continue;
    }
    message.append(arguments.begin()[argument]);
    next_argument = argument + 1;
    at += length;
  }
  return message;
}
