// The deal: the shuffle's draws, what goes where, what stays untouched.
#include "game/record.h"
#include "host/host.h"
#include "tests/support/play_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

namespace {

// The deck the shuffle makes from the generator seeded with seed: the
// exchange of deck[i] with deck[host_random(i, 52)] for i = 0..50.
std::vector<uint8_t> expected_deck(unsigned seed) {
  // Seeds the shared generator and then draws from it, so a caller who wants the same shuffle from
  // deal_game must seed again afterwards.
  std::srand(seed);
  std::vector<uint8_t> deck(52);
  // Cards are numbered 1 to 52, which leaves 0 free to mean an empty slot or tower.
  for (int k = 0; k < 52; ++k) deck[k] = static_cast<uint8_t>(k + 1);
  // The order and number of the draws matter as much as the exchange: 51 draws, each from i
  // upwards, so a position once passed is never changed again.
  for (int i = 0; i < 51; ++i) std::swap(deck[i], deck[host_random(i, 52)]);
  return deck;
}

TEST(Deal, LaysOutTheShuffledDeckInOrder) {
  tv::PlayFixture play;
  for (unsigned seed : {1u, 2u, 99u, 4242u}) {
    std::vector<uint8_t> deck;
    PlayerRecord& r = play.record();
    play.host().runtime().run_routine(0, [&] {
      deck = expected_deck(seed);
      // Working out the expected deck used up 51 draws; without this second seeding the deal would
      // go on from there and give another deck.
      std::srand(seed);
      deal_game();
    });
    // Column c takes five cards running, so column 3 holds deck[15] to deck[19]. The ten columns
    // use up 50 cards, and the last two go to the middle towers.
    for (int c = 0; c < 10; ++c)
      for (int slot = 0; slot < 5; ++slot)
        EXPECT_EQ(r.columns[c][slot], deck[5 * c + slot]) << "seed " << seed << " column " << c << " slot " << slot;
    EXPECT_EQ(r.towers[0], 0);
    EXPECT_EQ(r.towers[1], deck[50]) << "seed " << seed;
    EXPECT_EQ(r.towers[2], deck[51]) << "seed " << seed;
    EXPECT_EQ(r.towers[3], 0);
  }
}

TEST(Deal, EveryCardOnceAndTheUndoCopyEqual) {
  tv::PlayFixture play;
  PlayerRecord& r = play.record();
  // The test sets no seed between rounds, so the draws run on from one deal to the next.
  for (int round = 0; round < 200; ++round) {
    // Leftovers of a longer game must not survive the deal.
    std::memset(r.columns, 0x2A, sizeof r.columns);
    // Lengths of 15 and foundations of 13 are the highest a real game reaches, so a field the deal
    // forgot to reset would show.
    std::memset(r.column_lengths, 15, sizeof r.column_lengths);
    std::memset(r.foundations, 13, sizeof r.foundations);
    play.host().runtime().run_routine(0, [] { deal_game(); });
    // A multiset keeps repeats, so equality with 1 to 52 means that no card is missing and none is
    // dealt twice.
    std::multiset<int> cards;
    for (int c = 0; c < 10; ++c) {
      ASSERT_EQ(r.column_lengths[c], 5);
      for (int slot = 0; slot < 15; ++slot) {
        if (slot < 5) cards.insert(r.columns[c][slot]);
        else ASSERT_EQ(r.columns[c][slot], 0) << "column " << c << " slot " << slot;
      }
    }
    cards.insert(r.towers[1]);
    cards.insert(r.towers[2]);
    std::multiset<int> deck;
    for (int k = 1; k <= 52; ++k) deck.insert(k);
    ASSERT_EQ(cards, deck) << "round " << round;
    for (int s = 0; s < 4; ++s) ASSERT_EQ(r.foundations[s], 0);
    // Undo straight after a deal must find the new game, so all four parts of the copy have to
    // match.
    ASSERT_EQ(std::memcmp(r.undo_columns, r.columns, sizeof r.columns), 0);
    ASSERT_EQ(std::memcmp(r.undo_column_lengths, r.column_lengths, sizeof r.column_lengths), 0);
    ASSERT_EQ(std::memcmp(r.undo_towers, r.towers, sizeof r.towers), 0);
    ASSERT_EQ(std::memcmp(r.undo_foundations, r.foundations, sizeof r.foundations), 0);
  }
}

TEST(Deal, LeavesEveryOtherFieldAlone) {
  tv::PlayFixture play;
  PlayerRecord& r = play.record();
  const PlayerRecord caller = r;
  // A fill that is not zero also reveals a field the deal wrongly clears. It overwrites the
  // user-id too, which is why the caller's record was copied first.
  std::memset(&r, 0x5A, sizeof r);
  PlayerRecord before = r;
  play.host().runtime().run_routine(0, [] { deal_game(); });
  const auto* a = reinterpret_cast<const uint8_t*>(&before);
  const auto* b = reinterpret_cast<const uint8_t*>(&r);
  // Tells whether a byte offset belongs to the layout or its undo copy. Each range leaves out its
  // end; 150 is ten columns of 15 one-byte slots.
  auto in_layout = [](size_t at) {
    auto within = [at](size_t from, size_t size) { return at >= from && at < from + size; };
    return within(offsetof(PlayerRecord, columns), 150) || within(offsetof(PlayerRecord, foundations), 4) ||
           within(offsetof(PlayerRecord, towers), 4) || within(offsetof(PlayerRecord, column_lengths), 10) ||
           within(offsetof(PlayerRecord, undo_columns), 150) || within(offsetof(PlayerRecord, undo_foundations), 4) ||
           within(offsetof(PlayerRecord, undo_towers), 4) || within(offsetof(PlayerRecord, undo_column_lengths), 10);
  };
  for (size_t at = 0; at < sizeof r; ++at) {
    if (!in_layout(at)) {
      EXPECT_EQ(a[at], b[at]) << "byte " << at;
    }
  }
  r = caller;  // the caller's own record again, for the hang-up at the end
}

}  // namespace
