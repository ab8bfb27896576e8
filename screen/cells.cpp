// cells.cpp - the SGR sequences between pens.
#include "screen/cells.h"

#include <string_view>

namespace screen {
namespace {

void add(std::string& params, std::string_view code) {
  if (!params.empty()) params += ';';
  params += code;
}

void add_colour(std::string& params, int32_t colour, bool foreground) {
  if (colour < 8) {
    add(params, std::string(1, foreground ? '3' : '4') + static_cast<char>('0' + colour));
  } else if (colour < 16) {
    add(params, (foreground ? "9" : "10") + std::string(1, static_cast<char>('0' + colour - 8)));
  } else {
    add(params, (foreground ? "38;5;" : "48;5;") + std::to_string(colour));
  }
}

void add_attributes(std::string& params, uint8_t attributes) {
  static constexpr struct {
    uint8_t bit;
    const char* code;
  } codes[] = {{BOLD, "1"}, {ITALIC, "3"}, {UNDERLINE, "4"}, {BLINK, "5"}, {REVERSE, "7"}, {STRIKE, "9"}};
  for (const auto& c : codes)
    if (attributes & c.bit) add(params, c.code);
}

}  // namespace

std::string pen_change(const Pen& from, bool from_known, const Pen& want, bool blank, Pen* result) {
  // What must hold afterwards: for a blank only its background and that it
  // is not reversed (a reversed blank counts as a written cell).
  const bool loose = blank && !reversed(want);
  if (from_known) {
    if (loose ? (from.background() == want.background() && !reversed(from)) : from == want) {
      *result = from;
      return {};
    }
  }

  // Incremental: only what is missing is switched on or changed. Turning
  // an attribute off or going back to a terminal colour takes a reset.
  std::string step;
  Pen stepped = from;
  bool incremental = from_known;
  if (incremental) {
    if (loose) {
      incremental = !reversed(from) && !(want.background() == DEFAULT_COLOUR && from.background() != DEFAULT_COLOUR);
      if (incremental && from.background() != want.background()) {
        add_colour(step, want.background(), false);
        stepped.set_background(want.background());
      }
    } else {
      incremental = (from.attributes() & ~want.attributes()) == 0 &&
                    !(want.foreground() == DEFAULT_COLOUR && from.foreground() != DEFAULT_COLOUR) &&
                    !(want.background() == DEFAULT_COLOUR && from.background() != DEFAULT_COLOUR);
      if (incremental) {
        add_attributes(step, static_cast<uint8_t>(want.attributes() & ~from.attributes()));
        if (from.foreground() != want.foreground()) add_colour(step, want.foreground(), true);
        if (from.background() != want.background()) add_colour(step, want.background(), false);
        stepped = want;
      }
    }
  }

  // From a reset: everything wanted, explicitly.
  std::string reset = "0";
  Pen after_reset;
  if (loose) {
    after_reset.set_background(want.background());
  } else {
    after_reset = want;
    add_attributes(reset, want.attributes());
    if (want.foreground() != DEFAULT_COLOUR) add_colour(reset, want.foreground(), true);
  }
  if (after_reset.background() != DEFAULT_COLOUR) add_colour(reset, after_reset.background(), false);

  if (incremental && step.size() <= reset.size()) {
    *result = stepped;
    return "\x1b[" + step + "m";
  }
  *result = after_reset;
  return "\x1b[" + reset + "m";
}

}  // namespace screen
