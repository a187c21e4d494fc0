#ifndef DEDUPE_MESSAGES_CATALOGUE_H_
#define DEDUPE_MESSAGES_CATALOGUE_H_

// The translations, compiled in from po/*.po by cmake/MessageCatalogue.cmake
// at build time: one catalogue per file, named after it ("ja" for ja.po,
// "pt_BR" for pt_BR.po). The texts are UTF-8, as the files are.

#include <cstddef>
#include <span>

struct CatalogueEntry {
  const char* english;  // the key: the text as marked in the source
  const char* text;     // its translation
};

struct Catalogue {
  const char* language;  // "ll" or "ll_CC"
  std::span<const CatalogueEntry> entries;
};

std::span<const Catalogue> message_catalogues();

#endif  // DEDUPE_MESSAGES_CATALOGUE_H_
