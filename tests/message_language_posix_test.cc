// Messages in the user's language on Linux: every failure of a table run
// under each way of choosing a locale (LANG, LC_ALL over LANG, LC_MESSAGES
// alone, a locale that is not installed, ...). Each message must come in
// the right language and in the locale's character set, byte for byte, and
// the summary and the files must be the same as under LANG=C.
//
// The Japanese locales must be installed (.ci/run makes them with
// localedef); without them the tests skip, unless DEDUPE_REQUIRE_LANGUAGES
// is set, as CI sets it, and then they fail.
#include <fcntl.h>
#include <iconv.h>
#include <locale.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dedupe_process.h"

namespace {

namespace fs = std::filesystem;

enum class Speaks { kEnglish, kJapaneseUtf8, kJapaneseEucJp };

struct Setting {
  const char* name;
  std::vector<std::string> environment;
  Speaks speaks;
};

const Setting kSettings[] = {
    {"LANG=C", {"LANG=C"}, Speaks::kEnglish},
    {"nothing set", {}, Speaks::kEnglish},
    {"LANG=ja_JP.UTF-8", {"LANG=ja_JP.UTF-8"}, Speaks::kJapaneseUtf8},
    {"LANG=ja_JP.eucJP", {"LANG=ja_JP.eucJP"}, Speaks::kJapaneseEucJp},
    {"LC_ALL over LANG", {"LANG=C", "LC_ALL=ja_JP.UTF-8"}, Speaks::kJapaneseUtf8},
    {"LC_ALL=C over LANG", {"LANG=ja_JP.eucJP", "LC_ALL=C"}, Speaks::kEnglish},
    {"LC_ALL over LC_MESSAGES", {"LC_MESSAGES=C", "LC_ALL=ja_JP.eucJP"},
     Speaks::kJapaneseEucJp},
    // No character set chosen: the messages locale's own.
    {"LC_MESSAGES alone", {"LC_MESSAGES=ja_JP.UTF-8"}, Speaks::kJapaneseUtf8},
    {"LC_MESSAGES alone, EUC-JP", {"LC_MESSAGES=ja_JP.eucJP"}, Speaks::kJapaneseEucJp},
    {"LC_MESSAGES over LANG=C", {"LANG=C", "LC_MESSAGES=ja_JP.eucJP"},
     Speaks::kJapaneseEucJp},
    {"LC_MESSAGES=C over LANG", {"LANG=ja_JP.UTF-8", "LC_MESSAGES=C"}, Speaks::kEnglish},
    // LC_CTYPE chooses the character set, LC_MESSAGES the language.
    {"LC_CTYPE gives the character set", {"LC_CTYPE=ja_JP.eucJP", "LC_MESSAGES=ja_JP.UTF-8"},
     Speaks::kJapaneseEucJp},
    {"LC_COLLATE and LC_NUMERIC alone", {"LC_COLLATE=ja_JP.UTF-8", "LC_NUMERIC=ja_JP.UTF-8"},
     Speaks::kEnglish},
    // The C library alone would take its texts from LANGUAGE.
    {"LANGUAGE beside LANG", {"LANG=ja_JP.UTF-8", "LANGUAGE=en_US:en"}, Speaks::kJapaneseUtf8},
    {"LANGUAGE alone", {"LANGUAGE=ja_JP:ja"}, Speaks::kEnglish},
    {"not installed", {"LANG=xx_YY.UTF-8"}, Speaks::kEnglish},
    {"messages locale not installed", {"LANG=ja_JP.UTF-8", "LC_MESSAGES=ja_XX.UTF-8"},
     Speaks::kEnglish},
    {"a broken name", {"LC_ALL=ja_JP.UTF-8/../../etc"}, Speaks::kEnglish},
};

std::string in_euc_jp(const std::string& utf8) {
  const iconv_t to_euc = iconv_open("EUC-JP", "UTF-8");
  EXPECT_NE(to_euc, reinterpret_cast<iconv_t>(-1));
  std::string out(4 * utf8.size(), '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* to = out.data();
  std::size_t to_left = out.size();
  EXPECT_NE(iconv(to_euc, &in, &in_left, &to, &to_left), static_cast<std::size_t>(-1)) << utf8;
  iconv_close(to_euc);
  out.resize(out.size() - to_left);
  return out;
}

bool has_locale(const char* name) {
  const locale_t locale = newlocale(LC_ALL_MASK, name, nullptr);
  if (locale == nullptr) return false;
  freelocale(locale);
  return true;
}

// The C library's Japanese error texts come with its translations
// (libc-l10n on Debian).
bool has_japanese_error_texts() {
  const locale_t japanese = newlocale(LC_ALL_MASK, "ja_JP.UTF-8", nullptr);
  if (japanese == nullptr) return false;
  const bool translated = std::strcmp(strerror_l(EFBIG, japanese), "File too large") != 0;
  freelocale(japanese);
  return translated;
}

#define REQUIRE_LANGUAGES(present, what)                                             \
  if (!(present)) {                                                                  \
    if (std::getenv("DEDUPE_REQUIRE_LANGUAGES") != nullptr) {                         \
      FAIL() << what << " missing, and DEDUPE_REQUIRE_LANGUAGES is set";             \
    }                                                                                \
    GTEST_SKIP() << "SKIPPED LOUDLY: " << what                                       \
                 << " missing (localedef -i ja_JP -f UTF-8 ja_JP.UTF-8; "            \
                    "localedef -i ja_JP -f EUC-JP ja_JP.eucJP)";                     \
  }

#define REQUIRE_JAPANESE()                                                           \
  SKIP_UNDER_EMULATOR("its C library reads the host's locales, made for the host");  \
  REQUIRE_LANGUAGES(has_locale("ja_JP.UTF-8") && has_locale("ja_JP.eucJP"),          \
                    "the locales ja_JP.UTF-8 and ja_JP.eucJP are");                  \
  REQUIRE_LANGUAGES(has_japanese_error_texts(), "the C library's Japanese texts are")

// What a run left: everything but standard error, which is compared on its
// own.
struct Result {
  int status = -1;
  std::string out;
  std::map<std::string, std::string> files;

  bool operator==(const Result&) const = default;
};

Result result_of(const Outcome& outcome, const fs::path& folder) {
  Result result{outcome.status, outcome.out, {}};
  for (const std::string& name : names_in(folder)) {
    const fs::path path = folder / name;
    result.files[name] = fs::is_symlink(path) ? "-> " + fs::read_symlink(path).string()
                                              : slurp(path);
  }
  return result;
}

// One failure: how its folder and launch are made, and the message after
// "dedupe: " in English and in Japanese (UTF-8).
struct FailureCase {
  const char* name;
  // Prepares `folder` and `launch`; returns a descriptor to close after the
  // run, or -1.
  std::function<int(const fs::path& folder, Launch& launch)> prepare;
  std::string english;
  std::string japanese;
};

const std::string kLongLine(1100, 'x');

const FailureCase kFailures[] = {
    {"long line",
     [](const fs::path& folder, Launch&) {
       spit(folder / "infile.euc", "a\r\n" + kLongLine + "\r\n");
       spit(folder / "outfile.euc", "old\r\n");
       return -1;
     },
     "infile.euc: line 2 is longer than 1023 bytes",
     "infile.euc: 2 行目が 1023 バイトを超えています"},
    {"two names for one file",
     [](const fs::path& folder, Launch&) {
       spit(folder / "infile.euc", "a\r\n");
       fs::create_symlink("infile.euc", folder / "duplicates.euc");
       return -1;
     },
     "duplicates.euc: is the same file as infile.euc",
     "duplicates.euc: infile.euc と同じファイルです"},
    {"standard output",
     [](const fs::path& folder, Launch& launch) {
       spit(folder / "infile.euc", "a\r\n");
       launch.stdout_path = folder / "outfile.euc";
       launch.stdout_mode = OutputMode::kAppend;
       return -1;
     },
     "standard output: is the same file as outfile.euc",
     "標準出力: outfile.euc と同じファイルです"},
    {"in use by another run",
     [](const fs::path& folder, Launch&) {
       spit(folder / "infile.euc", "a\r\n");
       spit(folder / "duplicates.euc", "old\r\n");
       // The claim another run holds: a lock on one byte far past the data.
       const int fd = open((folder / "duplicates.euc").c_str(), O_RDWR | O_CLOEXEC);
       struct flock lock = {};
       lock.l_type = F_WRLCK;
       lock.l_whence = SEEK_SET;
       lock.l_start = static_cast<off_t>(std::uint64_t{1} << 62);
       lock.l_len = 1;
       EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0) << std::strerror(errno);
       return fd;
     },
     "duplicates.euc: in use by another run",
     "duplicates.euc: 別の dedupe が使用中です"},
    {"system error text",
     [](const fs::path& folder, Launch& launch) {
       std::string input;
       for (int i = 0; i < 12000; ++i) input += "same\r\n";
       spit(folder / "infile.euc", input);
       // Room for the message, and for a memory checker's log beside it.
       launch.file_size_limit = 64 * 1024;
       return -1;
     },
     "duplicates.euc: File too large",
     "duplicates.euc: ファイルが大きすぎます"},
};

class MessageLanguage : public DedupeTest {
 protected:
  // Runs `prepare` and dedupe in a fresh folder under the setting.
  Outcome run_in(const std::string& folder_name, const Setting& setting,
                 const std::function<int(const fs::path&, Launch&)>& prepare,
                 fs::path* folder) {
    *folder = root_ / folder_name;
    const fs::path scratch = root_ / (folder_name + "-captures");
    fs::create_directory(*folder);
    fs::create_directory(scratch);
    Launch launch;
    launch.environment = setting.environment;
    const int held = prepare(*folder, launch);
    const Outcome outcome = run_process(*folder, scratch, launch);
    if (held >= 0) close(held);
    return outcome;
  }

  static std::string expected(const Setting& setting, const FailureCase& failure) {
    switch (setting.speaks) {
      case Speaks::kEnglish:
        return "dedupe: " + failure.english + "\n";
      case Speaks::kJapaneseUtf8:
        return "dedupe: " + failure.japanese + "\n";
      case Speaks::kJapaneseEucJp:
        return "dedupe: " + in_euc_jp(failure.japanese) + "\n";
    }
    return {};
  }
};

TEST_F(MessageLanguage, EachFailureSpeaksTheLocalesLanguageAndCharacterSet) {
  REQUIRE_JAPANESE();
  int number = 0;
  for (const FailureCase& failure : kFailures) {
    Result english;
    for (const Setting& setting : kSettings) {
      fs::path folder;
      const Outcome outcome =
          run_in("run" + std::to_string(number++), setting, failure.prepare, &folder);
      EXPECT_EQ(outcome.err, expected(setting, failure))
          << failure.name << " under " << setting.name;
      const Result result = result_of(outcome, folder);
      EXPECT_EQ(result.status, 1) << failure.name << " under " << setting.name;
      if (&setting == &kSettings[0]) {
        english = result;
      } else {
        EXPECT_TRUE(result == english)
            << failure.name << " under " << setting.name << " left other files or output";
      }
    }
  }
}

// A complete run: the summary and the files are the same bytes in every
// locale, and the lines keep their unsigned byte order, which a Japanese
// collation would change.
TEST_F(MessageLanguage, SummaryAndFilesNeverChange) {
  REQUIRE_JAPANESE();
  const std::string input = crlf_lines(
      {"b", "B", "\xE3\x81\x82", "\xE3\x82\xA2", "\xA4\xA2", "a", "\x80", "\xA5\xA2", "b",
       "\xE3\x81\x82", "10", "9", "\x81\x40", "1,000", "1.000"});
  int number = 0;
  Result english;
  for (const Setting& setting : kSettings) {
    fs::path folder;
    const Outcome outcome = run_in("run" + std::to_string(number++), setting,
                                   [&](const fs::path& at, Launch&) {
                                     spit(at / "infile.euc", input);
                                     return -1;
                                   },
                                   &folder);
    EXPECT_EQ(outcome.err, "") << setting.name;
    const Result result = result_of(outcome, folder);
    if (&setting == &kSettings[0]) {
      english = result;
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.out, summary(14, 12));
      EXPECT_EQ(result.files.at("outfile.euc"),
                crlf_lines({"1,000", "1.000", "10", "9", "B", "a", "b", "\x80", "\xA4\xA2",
                            "\xA5\xA2", "\xE3\x81\x82", "\xE3\x82\xA2"}));
    } else {
      EXPECT_TRUE(result == english) << setting.name << " changed the summary or the files";
    }
  }
}

// Memory runs out: the message is ready before the run starts, since
// nothing can be allocated then.
TEST_F(MessageLanguage, OutOfMemoryInJapanese) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit";
#endif
  REQUIRE_JAPANESE();
  if (!wrapper_command().empty()) {
    GTEST_SKIP() << "SKIPPED LOUDLY: the address-space limit would fall on the wrapper";
  }
  std::string input;
  for (int i = 0; input.size() < (64u << 20); ++i) {
    input += std::to_string(i) + " a line long enough to fill memory quickly" + "\r\n";
  }
  spit(root_ / "input", input);
  const Setting settings[] = {
      {"ja_JP.UTF-8", {"LANG=ja_JP.UTF-8"}, Speaks::kJapaneseUtf8},
      {"ja_JP.eucJP", {"LANG=ja_JP.eucJP"}, Speaks::kJapaneseEucJp},
  };
  const FailureCase failure{"out of memory", nullptr, "out of memory", "メモリを確保できません"};
  int number = 0;
  for (const Setting& setting : settings) {
    fs::path folder;
    const Outcome outcome = run_in("run" + std::to_string(number++), setting,
                                   [&](const fs::path& at, Launch& launch) {
                                     fs::create_hard_link(root_ / "input", at / "infile.euc");
                                     spit(at / "outfile.euc", "earlier output\r\n");
                                     launch.address_space_limit = 48u << 20;
                                     return -1;
                                   },
                                   &folder);
    EXPECT_EQ(outcome.status, 1) << setting.name;
    EXPECT_EQ(outcome.err, expected(setting, failure)) << setting.name;
    EXPECT_EQ(slurp(folder / "outfile.euc"), "earlier output\r\n") << setting.name;
  }
}

// A character set that cannot hold the translation: the whole message is
// English, the C library's part too, never half of it in '?'. The test
// makes its own Latin-1 locale, in its scratch folder.
TEST_F(MessageLanguage, CharacterSetWithoutJapaneseGivesEnglish) {
  REQUIRE_JAPANESE();
  const bool sources = fs::exists("/usr/share/i18n/locales/en_US") &&
                       access("/usr/bin/localedef", X_OK) == 0;
  REQUIRE_LANGUAGES(sources, "localedef and the locale sources are");
  const fs::path locales = root_ / "locales";
  fs::create_directory(locales);
  for (const std::string& command :
       {"localedef -i en_US -f ISO-8859-1 " + (locales / "en_US.ISO-8859-1").string(),
        "localedef -i ja_JP -f UTF-8 " + (locales / "ja_JP.UTF-8").string()}) {
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
  }
  const Setting latin1{"Latin-1 characters, Japanese messages",
                       {"LOCPATH=" + locales.string(), "LC_CTYPE=en_US.ISO-8859-1",
                        "LC_MESSAGES=ja_JP.UTF-8"},
                       Speaks::kEnglish};
  const Setting japanese{"the same folder of locales, Japanese characters",
                         {"LOCPATH=" + locales.string(), "LANG=ja_JP.UTF-8"},
                         Speaks::kJapaneseUtf8};
  const FailureCase& failure = kFailures[4];  // an error text of the C library
  int number = 0;
  for (const Setting* setting : {&latin1, &japanese}) {
    fs::path folder;
    const Outcome outcome =
        run_in("run" + std::to_string(number++), *setting, failure.prepare, &folder);
    EXPECT_EQ(outcome.err, expected(*setting, failure)) << setting->name;
  }
}

}  // namespace
