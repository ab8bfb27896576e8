// datafile_definition.cpp - the one reader of a module's description files
// (*.MDF): the display name, the data file definitions and the options the
// module reads.
#include "host/datafile.h"

#include "base/numbers.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace host {
namespace {

// Each line of a description text is handed with its number to a Parser, and finish() moves the
// collected result out, so one Parser serves one text. State carries over between lines: a key
// line belongs to the last datafile line above it. A malformed line that starts with a known
// keyword ends the whole parse with a StartupError. The directory searches at the end parse the
// description files afresh on each call, in sorted order, and definition_text turns a definition
// back into text.
constexpr int MAX_RECORD_LENGTH = 65535;
constexpr int MAX_KEYS = 32;  // each key is a column and an index of the file
constexpr int MAX_OPTION = 9999;

// The sizes are compared first because std::equal gets no end for b and would read past a shorter
// one. The casts are needed because tolower is undefined for negative char values.
bool equal_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The words are views into line, not copies, so whatever outlives the text (file names, the
// display name) is copied into a std::string by the Parser.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing blanks leave start equal to i. Without this test an empty word would be stored, and
    // line() reads words[0][0] unchecked.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A plain decimal number from min to max; nullopt otherwise.
std::optional<int> number_of(std::string_view word, int min, int max) {
  if (word.empty() || !std::isdigit(static_cast<unsigned char>(word[0]))) return std::nullopt;  // no sign
  std::optional<int64_t> value = base::parse_whole_number(word, min, max);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

class Parser {
 public:
  explicit Parser(const std::string& source) : source_(source) {}

  // name_line sees each line before the keywords do, since "name = TEXT" need not have a blank
  // around the equals sign. line_ is set first because fail() and the origins take their line
  // number from it.
  void line(std::string_view text, int number) {
    line_ = number;
    name_line(text);
    auto words = words_of(text);
    if (words.empty() || words[0][0] == '#') return;
    if (equal_any_case(words[0], "datafile")) datafile(words);
    else if (equal_any_case(words[0], "key")) key(words);
    else if (equal_any_case(words[0], "options")) options(words);
    else if (equal_any_case(words[0], "payment")) payment(words);
  }

  // The last datafile block has no later datafile line to close it, so its missing keys are
  // noticed here.
  ModuleDescription finish() {
    close_block();
    return {std::move(name_), std::move(definitions_), std::move(options_), payment_substate_};
  }

 private:
  // The first "name = TEXT" line gives the display name (TEXT without the
  // blanks around it).
  void name_line(std::string_view line) {
    if (named_) return;
    size_t start = line.find_first_not_of(" \t");
    // Unlike the other keywords, "name" is matched in lower case only. "names = X" passes this
    // test but stops at the next one, where the "s" is found instead of "=".
    if (start == std::string_view::npos || line[start] == '#' || line.compare(start, 4, "name") != 0) return;
    size_t equals = line.find_first_not_of(" \t", start + 4);
    if (equals == std::string_view::npos || line[equals] != '=') return;
    // Set before TEXT is looked at, so an empty "name =" also counts as the first name line and
    // later ones are ignored.
    named_ = true;
    size_t value = line.find_first_not_of(" \t", equals + 1);
    size_t end = line.find_last_not_of(" \t\r");
    // In "name = Foo " value is 7 and end is 9, giving 3 characters. When only a carriage return
    // follows the blanks, end falls back to the equals sign, before value, and the name stays
    // empty.
    if (value != std::string_view::npos && end >= value) name_ = std::string(line.substr(value, end - value + 1));
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw StartupError(source_ + ":" + std::to_string(line_) + ": " + what);
  }

  void datafile(const std::vector<std::string_view>& w) {
    if (w.size() != 4 || !equal_any_case(w[2], "record")) fail("expected \"datafile FILE record LENGTH\"");
    auto length = number_of(w[3], 1, MAX_RECORD_LENGTH);
    if (!length) fail("record length must be 1 to " + std::to_string(MAX_RECORD_LENGTH));
    for (const auto& definition : definitions_)
      if (equal_any_case(definition.file, w[1]))
        fail(std::string(w[1]) + " is already defined at " + definition.origin);
    // Must come before the push_back below: close_block checks definitions_.back(), which has to
    // be the previous data file still.
    close_block();
    DataFileDefinition definition;
    definition.file = std::string(w[1]);
    definition.record_length = *length;
    definition.origin = source_ + ":" + std::to_string(line_);
    definitions_.push_back(std::move(definition));
    open_ = true;
  }

  void key(const std::vector<std::string_view>& w) {
    if (!open_) fail("key line without a datafile line above it");
    DataFileDefinition& definition = definitions_.back();
    if (w.size() < 7 || w.size() > 9 || !equal_any_case(w[2], "offset") || !equal_any_case(w[4], "length"))
      fail("expected \"key N offset O length L binary|text [duplicates] [owner]\"");
    auto number = number_of(w[1], 0, MAX_KEYS - 1);
    if (!number) fail("key number must be 0 to " + std::to_string(MAX_KEYS - 1));
    // Requiring the next free number makes a key's index in keys equal to its key number.
    if (*number != static_cast<int>(definition.keys.size()))
      fail("key " + std::to_string(*number) + " out of order, expected key " + std::to_string(definition.keys.size()));
    KeyDefinition key;
    auto offset = number_of(w[3], 0, definition.record_length - 1);
    if (!offset) fail("key offset must be 0 to " + std::to_string(definition.record_length - 1));
    // The limit depends on the offset so that the key ends inside the record: with record 499 and
    // offset 20, the length may be at most 479.
    auto length = number_of(w[5], 1, definition.record_length - *offset);
    if (!length) fail("key length must be 1 to " + std::to_string(definition.record_length - *offset));
    key.offset = *offset;
    key.length = *length;
    if (equal_any_case(w[6], "binary")) key.type = KeyType::binary;
    else if (equal_any_case(w[6], "text")) key.type = KeyType::text;
    else fail("key type must be binary or text");
    // The two words may come in either order, but a repeated one falls through to the failure.
    for (size_t i = 7; i < w.size(); ++i) {
      if (equal_any_case(w[i], "duplicates") && !key.duplicates) key.duplicates = true;
      else if (equal_any_case(w[i], "owner") && !key.owner) key.owner = true;
      else fail("expected \"duplicates\", \"owner\" or nothing after the key type");
    }
    if (key.owner && key.type != KeyType::text) fail("an owner key is a text key (the account's user-id)");
    // The new key is not yet in definition.keys, so owner_key() reports earlier keys only.
    if (key.owner && definition.owner_key() >= 0)
      fail("key " + std::to_string(definition.owner_key()) + " is the owner key already");
    definition.keys.push_back(key);
  }

  // "options FILE N N-M ...": option numbers 1 to MAX_OPTION, single or as
  // ranges.
  void options(const std::vector<std::string_view>& w) {
    if (w.size() < 3) fail("expected \"options FILE N N-M ...\"");
    OptionDeclaration declaration;
    declaration.file = std::string(w[1]);
    declaration.origin = source_ + ":" + std::to_string(line_);
    for (size_t i = 2; i < w.size(); ++i) {
      const size_t dash = w[i].find('-');
      // Without a dash, substr takes the whole word and last equals first. "6-28" gives 6 and 28;
      // "6-" and "-6" leave an empty half, which number_of refuses.
      auto first = number_of(w[i].substr(0, dash), 1, MAX_OPTION);
      auto last = dash == std::string_view::npos ? first : number_of(w[i].substr(dash + 1), 1, MAX_OPTION);
      if (!first || !last || *last < *first)
        fail("option number or range expected (1 to " + std::to_string(MAX_OPTION) + "), found \"" + std::string(w[i]) +
             "\"");
      // Numbers are not made unique: "3 1-4" yields 3, 1, 2, 3, 4.
      for (int n = *first; n <= *last; ++n) declaration.numbers.push_back(n);
    }
    options_.push_back(std::move(declaration));
  }

  // "payment substate N": the substate in which the module waits for the
  // answer to its payment question (the host shows the balance beside it).
  void payment(const std::vector<std::string_view>& w) {
    if (w.size() != 3 || !equal_any_case(w[1], "substate")) fail("expected \"payment substate N\"");
    auto number = number_of(w[2], 1, 32767);
    if (!number) fail("payment substate must be 1 to 32767");
    // The upper limit of 32767 is what makes this cast lossless. A later payment line replaces an
    // earlier one.
    payment_substate_ = static_cast<int16_t>(*number);
  }

  // A data file needs a key: every operation finds its records by one.
  void close_block() {
    // The message names the datafile line's origin, not line_, because the lack shows only at the
    // next datafile line or at the end of the text.
    if (open_ && definitions_.back().keys.empty())
      throw StartupError(definitions_.back().origin + ": datafile " + definitions_.back().file + " defines no key");
    open_ = false;
  }

  // A reference, so the string given to the constructor must outlive the Parser.
  const std::string& source_;
  int line_ = 0;
  // True once a datafile line has been read; options and payment lines leave it set, so keys may
  // follow them.
  bool open_ = false;
  bool named_ = false;
  std::string name_;
  std::vector<DataFileDefinition> definitions_;
  std::vector<OptionDeclaration> options_;
  std::optional<int16_t> payment_substate_;
};

}  // namespace

// The example in datafile.h gives "record 499; key 0 offset 0 length 20 binary duplicates; key 1
// offset 20 length 30 text". Stored files are compared with this text, so a change of wording or
// order would make existing ones mismatch.
std::string definition_text(const DataFileDefinition& definition) {
  std::ostringstream out;
  out << "record " << definition.record_length;
  for (size_t k = 0; k < definition.keys.size(); ++k) {
    const KeyDefinition& key = definition.keys[k];
    out << "; key " << k << " offset " << key.offset << " length " << key.length
        << (key.type == KeyType::binary ? " binary" : " text") << (key.duplicates ? " duplicates" : "");
  }
  return out.str();
}

std::vector<DataFileDefinition> parse_data_file_definitions(std::string_view text, const std::string& source) {
  return parse_module_description(text, source).data_files;
}

ModuleDescription read_module_description(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open()) throw StartupError(file.string() + ": cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  // Only the file name goes into messages and origins, without its directory.
  return parse_module_description(text.str(), file.filename().string());
}

ModuleDescription parse_module_description(std::string_view text, const std::string& source) {
  Parser parser(source);
  int number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    parser.line(line, ++number);
    // A last line without a newline ends here; one with a newline leaves text empty, so no extra
    // blank line is parsed.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return parser.finish();
}

namespace {

// The description files (*.MDF in any case) of dir, in name order.
std::vector<std::filesystem::path> description_files(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> descriptions;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (equal_any_case(it->path().extension().string(), ".mdf") && it->is_regular_file(ec))
      descriptions.push_back(it->path());
  // A directory that cannot be opened yields the end iterator with ec set, so it is reported here
  // rather than taken for an empty one.
  if (ec) throw StartupError(dir.string() + ": cannot read the description files: " + ec.message());
  // Directory iteration has no specified order; sorting keeps the first match the same on each
  // run.
  std::sort(descriptions.begin(), descriptions.end());
  return descriptions;
}

}  // namespace

// The first match wins and ends the search, so a bad line in a later description file goes
// unnoticed by that call.
std::optional<DataFileDefinition> find_data_file_definition(const std::filesystem::path& dir, std::string_view file) {
  for (const auto& path : description_files(dir))
    for (auto& definition : read_module_description(path).data_files)
      if (equal_any_case(definition.file, file)) return std::move(definition);
  return std::nullopt;
}

// Reads each description file to the end and joins their lists, so a bad line in one of them
// throws even when another declares the options.
std::vector<int> declared_options(const std::filesystem::path& dir, std::string_view file) {
  std::vector<int> numbers;
  for (const auto& path : description_files(dir))
    for (const auto& declaration : read_module_description(path).options)
      if (equal_any_case(declaration.file, file))
        numbers.insert(numbers.end(), declaration.numbers.begin(), declaration.numbers.end());
  return numbers;
}

}  // namespace host
