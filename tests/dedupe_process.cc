// What the end-to-end tests share on every platform; the launcher itself
// is in a file per platform.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "dedupe_process.h"

namespace fs = std::filesystem;

namespace {

// Splits at runs of any whitespace, so "a  b" gives {"a", "b"}; a null pointer gives an empty
// list.
std::vector<std::string> split_at_spaces(const char* text) {
  std::vector<std::string> words;
  std::istringstream in(text != nullptr ? text : "");
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

std::vector<std::string> emulator_command() {
#ifdef DEDUPE_EMULATOR
  return split_at_spaces(DEDUPE_EMULATOR);
#else
  return {};
#endif
}

// The wrapper's words come first and the emulator's after them; the result is empty only when both
// are.
std::vector<std::string> wrapper_command() {
  std::vector<std::string> words = split_at_spaces(std::getenv("DEDUPE_TEST_WRAPPER"));
  const std::vector<std::string> emulator = emulator_command();
  words.insert(words.end(), emulator.begin(), emulator.end());
  return words;
}

// Locale variables are dropped so the tool's system messages, such as "No space left on device",
// come out in the default language the tests expect. The launch's own variables are added after
// the inherited ones.
std::vector<std::string> launch_environment(const std::vector<std::string>& current,
                                            const Launch& launch) {
  std::vector<std::string> environment;
  for (const std::string& variable : current) {
    // A variable with no '=' is taken whole as its name.
    const std::string name = variable.substr(0, variable.find('='));
    if (name == "LANG" || name == "LANGUAGE" || name.rfind("LC_", 0) == 0) continue;
    environment.push_back(variable);
  }
  environment.insert(environment.end(), launch.environment.begin(), launch.environment.end());
  return environment;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Binary mode keeps CR LF as it is; a file that cannot be opened reads as "".
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string crlf_lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// summary(3, 2) gives "\r\nLines In: 3\r\nLines Out: 2\r\n\r\n".
std::string summary(long long in, long long out) {
  return "\r\nLines In: " + std::to_string(in) + "\r\nLines Out: " +
         std::to_string(out) + "\r\n\r\n";
}
