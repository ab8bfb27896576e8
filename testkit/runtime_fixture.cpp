// runtime_fixture.cpp - the test runtime: its directory, the edits of the
// copied message file, and the caller's side of a channel.
#include "testkit/runtime_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tv {

namespace {

// Gives a test its own directory with copied message files, a Runtime on it and one sink per
// channel. The edit methods read the whole message file into lines, change them and write the file
// back, finding definitions through defines and is_message_line. After start, login ties a channel
// to its sink; enter and type pass the caller's action to the Runtime and return what the sink
// gathered. trim also strips a carriage return, because the file is read in binary and CRLF lines
// keep theirs.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The word after `keyword` on a definition line, and what follows it.
bool defines(std::string_view line, std::string_view keyword, int number, std::string_view* rest) {
  line = trim(line);
  if (line.substr(0, keyword.size()) != keyword) return false;
  line = trim(line.substr(keyword.size()));
  const std::string digits = std::to_string(number);
  if (line.substr(0, digits.size()) != digits) return false;
  line = line.substr(digits.size());
  // The number must end here: looking for option 6, "option 60 = 1" matches the digit 6 but is
  // refused at the 0.
  if (!line.empty() && line.front() != ' ' && line.front() != '\t' && line.front() != '=' && line.front() != '{')
    return false;
  *rest = trim(line);
  return true;
}

bool is_message_line(std::string_view line, int number, bool plain, bool* block) {
  std::string_view rest;
  if (!defines(line, "message", number, &rest)) return false;
  const bool has_plain = rest.substr(0, 5) == "plain";
  // The two forms of a message are separate definitions, so a line of the other form does not
  // match, and *block is left as it was.
  if (has_plain != plain) return false;
  if (has_plain) rest = trim(rest.substr(5));
  *block = !rest.empty() && rest.front() == '{';
  return true;
}

// The text as a quoted text of the message file.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, so that a byte such as 0xC9 is written as \xC9 and not sign-extended to FFFFFFC9.
    auto b = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\x1b') out += "\\e";
    else if (b < 0x20 || b >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

RuntimeFixture::RuntimeFixture(host::RuntimeOptions options) : options_(std::move(options)) {
  for (const char* name : {"quarnell.mcv", "QUARNELL.MDF"})
    std::filesystem::copy_file(std::filesystem::path(TARNVALE_MESSAGES_DIR) / name, dir() / name);
  options_.data_dir = dir();
  // Kept in options_, so the Runtime made by reopen starts from the same seed.
  if (!options_.seed) options_.seed = 12345;
  // Each sink is a separate heap object, so the reference handed to connect stays good when the
  // vector grows.
  for (int ch = 0; ch < options_.channels; ++ch) sinks_.push_back(std::make_unique<host::CaptureSink>());
  runtime_ = std::make_unique<host::Runtime>(options_);
}

// The runtime goes first: it has files open in the directory.
RuntimeFixture::~RuntimeFixture() { runtime_.reset(); }

// at() throws for a channel outside the configured ones; a negative number becomes a huge index
// and throws too.
host::CaptureSink& RuntimeFixture::sink(int channel) { return *sinks_.at(static_cast<size_t>(channel)); }

std::vector<std::string> RuntimeFixture::read_messages() const {
  std::ifstream in(dir() / "quarnell.mcv", std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

void RuntimeFixture::write_messages(const std::vector<std::string>& lines) const {
  std::ofstream out(dir() / "quarnell.mcv", std::ios::binary | std::ios::trunc);
  for (const auto& line : lines) out << line << '\n';
}

void RuntimeFixture::set_option(int number, const std::string& value) {
  auto lines = read_messages();
  for (auto& line : lines) {
    std::string_view rest;
    if (!defines(line, "option", number, &rest)) continue;
    // Without an equals sign this is npos, and the whole rest of the line is taken as the name.
    const auto equals = rest.find('=');
    // Must be a copy: rest points into line, which the next statement overwrites. With value 0,
    // "option 6 NAME = 1" becomes "option 6 NAME = 0".
    const std::string name(trim(rest.substr(0, equals)));
    line = "option " + std::to_string(number) + " " + name + " = " + value;
    write_messages(lines);
    // Only the first definition is changed, whereas remove_option drops every line with the
    // number.
    return;
  }
  lines.push_back("option " + std::to_string(number) + " option_" + std::to_string(number) + " = " + value);
  write_messages(lines);
}

void RuntimeFixture::remove_option(int number) {
  auto lines = read_messages();
  std::vector<std::string> kept;
  std::string_view rest;
  for (auto& line : lines)
    if (!defines(line, "option", number, &rest)) kept.push_back(line);
  write_messages(kept);
}

void RuntimeFixture::remove_message(int number) {
  auto lines = read_messages();
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    bool block = false;
    if (is_message_line(lines[i], number, false, &block) || is_message_line(lines[i], number, true, &block)) {
      // With the head at index 4 and the brace at 7, the scan stops at 6, the extra step reaches 7
      // and the loop goes on at 8.
      if (block) {
        while (i + 1 < lines.size() && trim(lines[i + 1]) != "}") ++i;
        ++i;  // the closing line
      }
      continue;
    }
    kept.push_back(lines[i]);
  }
  write_messages(kept);
}

void RuntimeFixture::set_message(int number, std::string_view text, bool plain) {
  auto lines = read_messages();
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    bool block = false;
    // Matches just the form being set, so setting the plain text leaves the other form in the
    // file.
    if (is_message_line(lines[i], number, plain, &block)) {
      if (block) {
        while (i + 1 < lines.size() && trim(lines[i + 1]) != "}") ++i;
        ++i;
      }
      continue;
    }
    kept.push_back(lines[i]);
  }
  // The new definition goes to the end as a single line, even where the old one was a block.
  kept.push_back("message " + std::to_string(number) + (plain ? " plain" : "") + " = " + quoted(text));
  write_messages(kept);
}

void RuntimeFixture::start(void (*entry)()) { runtime_->start_module(entry); }

void RuntimeFixture::login(int channel, const std::string& user_id, bool ansi, bool graphics, bool is_operator) {
  host::Runtime& rt = *runtime_;
  if (!rt.find_account(user_id) && !rt.create_account(user_id, rt.options().starting_credits, is_operator))
    throw std::invalid_argument("cannot create the account " + user_id);
  // Also needed for an account that already existed, since create_account is skipped for it and
  // the flag may differ.
  rt.set_operator(user_id, is_operator);
  rt.connect(channel, user_id, sink(channel));
  rt.set_terminal(channel, {ansi, graphics});
}

std::string RuntimeFixture::enter(int channel) {
  runtime_->enter_module(channel);
  return take(channel);
}

std::vector<std::string> RuntimeFixture::type_sends(int channel, std::string_view line) {
  runtime_->input(channel, line);
  return sink(channel).take_writes();
}

std::string RuntimeFixture::type(int channel, std::string_view line) {
  runtime_->input(channel, line);
  return take(channel);
}

void RuntimeFixture::reopen() {
  // The old Runtime must be gone before the new one opens the same files; assigning directly would
  // have both alive for a moment. Clearing the sinks afterwards also drops what was sent during
  // the shutdown.
  runtime_.reset();
  for (auto& sink : sinks_) sink->clear();
  runtime_ = std::make_unique<host::Runtime>(options_);
}

std::vector<std::string> audit_details(host::Runtime& runtime, const std::string& summary) {
  std::vector<std::string> details;
  for (const host::AuditEntry& entry : runtime.audit())
    if (entry.summary == summary) details.push_back(entry.detail);
  return details;
}

}  // namespace tv
