// layout.cpp - the layout notation and the moves a layout allows.
#include "testkit/layout.h"

#include <array>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace tv {
namespace {

// Converts between a PlayerRecord's layout and its text notation, lists the moves a layout allows
// and checks that a layout holds a whole deck. The anonymous helpers carry the shared rules: typed
// digits map to column indexes, and a card is tested against a foundation or a column. set_layout
// parses with card_byte, layout_text prints with card_name, and legal_moves tries the top of each
// column and each tower card against the fit rules. The parser does not check that cards are
// unique or complete; layout_fault does that separately, on bare arrays.
char column_digit(int column) { return column == 9 ? '0' : static_cast<char>('1' + column); }
int column_index(char digit) { return digit == '0' ? 9 : digit - '1'; }

int length(const PlayerRecord& r, int column) { return column_length(r, column); }
uint8_t top(const PlayerRecord& r, int column) {
  int n = length(r, column);
  return n == 0 ? NO_CARD : r.columns[column][n - 1];
}

// An ace needs its own case: the second suit's ace is byte 14, which is not the empty foundation's
// 0 plus 1. Other cards must follow their suit's top directly, so 16 goes only on 15.
bool fits_foundation(const PlayerRecord& r, uint8_t card) {
  return card_valid(card) && (card_is_ace(card) || card == r.foundations[card_suit(card)] + 1);
}

// An empty column takes only a king; otherwise the card must be one below the top card in the same
// suit.
bool fits_column(const PlayerRecord& r, uint8_t card, int column) {
  if (!card_valid(card) || length(r, column) >= COLUMN_SLOTS) return false;
  if (length(r, column) == 0) return card_is_king(card);
  // Kings are refused because byte arithmetic runs on into the next suit: king 13 plus 1 is 14, an
  // ace.
  return !card_is_king(card) && top(r, column) == card + 1;
}

}  // namespace

uint8_t card_byte(std::string_view text) {
  const char* rank = text.size() == 2 ? std::strchr(RANK_CHARS, text[0]) : nullptr;
  const char* suit = text.size() == 2 ? std::strchr(SUIT_LETTERS, text[1]) : nullptr;
  // strchr also finds the terminating zero of the string it searches, so a zero character in text
  // would pass as a match without these two tests.
  if (rank == nullptr || suit == nullptr || text[0] == '\0' || text[1] == '\0')
    throw std::invalid_argument("not a card: " + std::string(text));
  // Bytes start at 1, leaving 0 for an empty place. Suit index 1 with rank index 2 gives 13 + 2 +
  // 1 = 16.
  return static_cast<uint8_t>((suit - SUIT_LETTERS) * 13 + (rank - RANK_CHARS) + 1);
}

std::string card_name(uint8_t card) {
  if (!card_valid(card)) return "??";
  return {RANK_CHARS[card_rank(card)], SUIT_LETTERS[card_suit(card)]};
}

void set_layout(PlayerRecord& r, std::string_view notation) {
  // The record is cleared before parsing, so a notation that throws halfway leaves the places laid
  // out up to then.
  std::memset(r.columns, 0, sizeof r.columns);
  std::memset(r.column_lengths, 0, sizeof r.column_lengths);
  std::memset(r.towers, 0, sizeof r.towers);
  std::memset(r.foundations, 0, sizeof r.foundations);
  std::istringstream words{std::string(notation)};
  std::string word;
  while (words >> word) {
    size_t colon = word.find(':');
    if (colon == std::string::npos) throw std::invalid_argument("no ':' in " + word);
    std::string place = word.substr(0, colon);
    std::vector<uint8_t> cards;
    std::istringstream list(word.substr(colon + 1));
    // Empty names are skipped, so "C1:" is a valid, empty column.
    for (std::string name; std::getline(list, name, ',');)
      if (!name.empty()) cards.push_back(card_byte(name));
    if (place.size() == 2 && place[0] == 'C' && place[1] >= '0' && place[1] <= '9') {
      // C1 is index 0 and C0 is index 9.
      int c = column_index(place[1]);
      if (cards.size() > COLUMN_SLOTS) throw std::invalid_argument("too many cards in " + word);
      for (size_t slot = 0; slot < cards.size(); ++slot) r.columns[c][slot] = cards[slot];
      r.column_lengths[c] = static_cast<uint8_t>(cards.size());
    } else if (place.size() == 2 && place[0] == 'T' && place[1] >= '1' && place[1] <= '4' && cards.size() == 1) {
      r.towers[place[1] - '1'] = cards[0];
    } else if (place == "F") {
      // Only the top card is stored per suit and the lower ones are implied; of two cards in one
      // suit, the later wins.
      for (uint8_t card : cards) r.foundations[card_suit(card)] = card;
    } else {
      throw std::invalid_argument("bad place in " + word);
    }
  }
}

std::string layout_text(const PlayerRecord& r) {
  std::string out;
  auto add = [&out](const std::string& word) { out += (out.empty() ? "" : " ") + word; };
  for (int c = 0; c < COLUMN_COUNT; ++c) {
    int n = length(r, c);
    if (n == 0) continue;
    std::string word = std::string("C") + column_digit(c) + ":";
    for (int slot = 0; slot < n; ++slot) word += (slot ? "," : "") + card_name(r.columns[c][slot]);
    add(word);
  }
  for (int t = 0; t < TOWER_COUNT; ++t)
    if (r.towers[t] != NO_CARD) add("T" + std::to_string(t + 1) + ":" + card_name(r.towers[t]));
  std::string foundations;
  for (int s = 0; s < SUIT_COUNT; ++s)
    if (r.foundations[s] != NO_CARD) foundations += (foundations.empty() ? "" : ",") + card_name(r.foundations[s]);
  if (!foundations.empty()) add("F:" + foundations);
  return out;
}

std::vector<std::string> legal_moves(const PlayerRecord& r) {
  std::vector<std::string> moves;
  bool tower_free = false;
  // One free tower is enough, as the command "T" names no particular tower.
  for (int t = 0; t < TOWER_COUNT; ++t) tower_free = tower_free || r.towers[t] == NO_CARD;
  for (int c = 0; c < COLUMN_COUNT; ++c) {
    if (length(r, c) == 0) continue;
    uint8_t card = top(r, c);
    std::string from(1, column_digit(c));
    for (int d = 0; d < COLUMN_COUNT; ++d)
      if (d != c && fits_column(r, card, d)) moves.push_back(from + " " + column_digit(d));
    if (tower_free) moves.push_back(from + " T");
    if (fits_foundation(r, card)) moves.push_back(from + " A");
  }
  for (int t = 0; t < TOWER_COUNT; ++t) {
    uint8_t card = r.towers[t];
    if (card == NO_CARD) continue;
    std::string from = "T" + std::to_string(t + 1);
    // A tower card that fits a column is listed in both spellings, "T2 5" and "T 5". Two kings in
    // towers can both fit an empty column, so "T 5" may appear twice.
    for (int d = 0; d < COLUMN_COUNT; ++d)
      if (fits_column(r, card, d)) {
        moves.push_back(from + " " + column_digit(d));
        moves.push_back("T " + std::string(1, column_digit(d)));
      }
    if (fits_foundation(r, card)) moves.push_back(from + " A");
  }
  return moves;
}

std::string layout_fault(const uint8_t (&columns)[COLUMN_COUNT][COLUMN_SLOTS], const uint8_t (&lengths)[COLUMN_COUNT],
                         const uint8_t (&towers)[TOWER_COUNT], const uint8_t (&foundations)[SUIT_COUNT]) {
  // Indexed by card byte; entry 0 stays unused.
  std::array<int, DECK_SIZE + 1> seen{};
  for (int c = 0; c < COLUMN_COUNT; ++c) {
    if (lengths[c] > COLUMN_SLOTS) return "column " + std::to_string(c) + " has length " + std::to_string(lengths[c]);
    // All slots are visited, not just those below the length, to find leftover cards above it.
    for (int s = 0; s < COLUMN_SLOTS; ++s) {
      uint8_t card = columns[c][s];
      if (s < lengths[c]) {
        // This test must come before the count, since an invalid byte could index outside seen.
        if (!card_valid(card))
          return "column " + std::to_string(c) + " slot " + std::to_string(s) + " holds " + std::to_string(card);
        ++seen[card];
      } else if (card != NO_CARD) {
        return "column " + std::to_string(c) + " has a card above its length";
      }
    }
  }
  for (uint8_t card : towers) {
    if (card == NO_CARD) continue;
    if (!card_valid(card)) return "a tower holds " + std::to_string(card);
    ++seen[card];
  }
  for (int suit = 0; suit < SUIT_COUNT; ++suit) {
    uint8_t top = foundations[suit];
    if (top == NO_CARD) continue;
    if (!card_valid(top) || card_suit(top) != suit)
      return "foundation " + std::to_string(suit) + " holds " + std::to_string(top);
    // A foundation's top stands for every lower card of its suit: top 16 in suit 1 counts 14, 15
    // and 16.
    for (int rank = 0; rank <= card_rank(top); ++rank) ++seen[suit * 13 + rank + 1];
  }
  // Catches both missing cards (0 times) and duplicates (2 or more).
  for (int card = 1; card <= DECK_SIZE; ++card) {
    if (seen[card] != 1) return "card " + std::to_string(card) + " is held " + std::to_string(seen[card]) + " times";
  }
  return {};
}

}  // namespace tv
