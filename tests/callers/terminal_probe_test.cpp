// terminal_probe_test.cpp - the terminal detection's steps, as a table of
// what the terminal does and what the probe sends and finds.
#include "callers/terminal_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using callers::TerminalProbe;
using Send = TerminalProbe::Send;

// One event for the probe: the transport ready, a report, or the deadline.
struct Event {
  enum Kind { Ready, Report, Deadline } kind;
  // Handed to report() alone. A deadline row in the table still spells out both zeros when it has
  // to reach xterm behind them.
  int row = 0, column = 0;  // of a report
  // Handed to deadline() alone, where it decides UTF-8 when no second report came: in the
  // no-answer case true gives utf8 true although ansi is false.
  bool xterm = false;       // at the deadline
};

struct Expected {
  Send send;
  // True in the first step of a case and in no later one, so a single deadline spans both
  // requests: the second request goes out with this false.
  bool new_deadline;
  // The last two count only in a step where done is true; elsewhere the loop below does not
  // compare them.
  bool done, ansi, utf8;
};

// The first report proves ANSI; the second is measured against it. From column 1, a second report
// at column 1 or 2 of the same row means UTF-8, while column 4, or row 6 after row 5, means not.
TEST(TerminalProbe, FindsAnsiAndUtf8FromTheAnswersOrTheirAbsence) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::vector<Expected> steps;  // one per event
  } cases[] = {
      {"a UTF-8 terminal: the cursor stays",
       {{Event::Ready}, {Event::Report, 5, 1}, {Event::Report, 5, 1}},
       {{Send::PositionRequest, true, false, false, false},
        {Send::Utf8ThenPositionRequest, false, false, false, false},
        {Send::Nothing, false, true, true, true}}},
      {"U+FEFF shown as one cell still counts as UTF-8",
       {{Event::Ready}, {Event::Report, 5, 1}, {Event::Report, 5, 2}},
       {{Send::PositionRequest, true, false, false, false},
        {Send::Utf8ThenPositionRequest, false, false, false, false},
        {Send::Nothing, false, true, true, true}}},
      {"a code page 437 terminal shows three characters",
       {{Event::Ready}, {Event::Report, 5, 1}, {Event::Report, 5, 4}},
       {{Send::PositionRequest, true, false, false, false},
        {Send::Utf8ThenPositionRequest, false, false, false, false},
        {Send::Nothing, false, true, true, false}}},
      {"a cursor on another row is not UTF-8",
       {{Event::Ready}, {Event::Report, 5, 80}, {Event::Report, 6, 1}},
       {{Send::PositionRequest, true, false, false, false},
        {Send::Utf8ThenPositionRequest, false, false, false, false},
        {Send::Nothing, false, true, true, false}}},
      {"no answer: plain, whatever the type",
       {{Event::Ready}, {Event::Deadline, 0, 0, true}},
       {{Send::PositionRequest, true, false, false, false}, {Send::Nothing, false, true, false, true}}},
      {"no answer to the second request: ANSI, UTF-8 by the type",
       {{Event::Ready}, {Event::Report, 1, 1}, {Event::Deadline, 0, 0, false}},
       {{Send::PositionRequest, true, false, false, false},
        {Send::Utf8ThenPositionRequest, false, false, false, false},
        {Send::Nothing, false, true, true, false}}},
      {"an answer before the request: the probe is under way, ready sends nothing",
       {{Event::Report, 3, 1}, {Event::Ready}, {Event::Report, 3, 1}},
       {{Send::Utf8ThenPositionRequest, true, false, false, false},
        {Send::Nothing, false, false, false, false},
        {Send::Nothing, false, true, true, true}}},
      {"reports after detection are not the probe's",
       {{Event::Ready}, {Event::Deadline}, {Event::Report, 1, 1}, {Event::Deadline}},
       {{Send::PositionRequest, true, false, false, false},
        {Send::Nothing, false, true, false, false},
        {Send::Nothing, false, false, false, false},
        {Send::Nothing, false, false, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The loop indexes both lists with one counter, so unequal lengths must stop the test before
    // steps is read past its end.
    ASSERT_EQ(c.events.size(), c.steps.size());
    // A new probe for each case, because it carries the first report and the end of detection from
    // one event to the next.
    TerminalProbe probe;
    for (size_t i = 0; i < c.events.size(); ++i) {
      SCOPED_TRACE("event " + std::to_string(i));
      const Event& e = c.events[i];
      // Each event goes to one entry point of the probe, and the step that comes back is all the
      // caller learns from it.
      TerminalProbe::Step step = e.kind == Event::Ready    ? probe.ready()
                                 : e.kind == Event::Report ? probe.report(e.row, e.column)
                                                           : probe.deadline(e.xterm);
      const Expected& want = c.steps[i];
      EXPECT_EQ(step.send, want.send);
      EXPECT_EQ(step.new_deadline, want.new_deadline);
      EXPECT_EQ(step.done, want.done);
      if (want.done) {
        EXPECT_EQ(step.ansi, want.ansi);
        EXPECT_EQ(step.utf8, want.utf8);
      }
    }
    // Holds for the last case too, where done came at its second event and the later report and
    // deadline gave an idle step with done false.
    EXPECT_FALSE(probe.detecting());
  }
}

TEST(TerminalProbe, LinesAreDetectionsUntilItEnds) {
  TerminalProbe probe;
  EXPECT_TRUE(probe.detecting());
  probe.ready();
  EXPECT_TRUE(probe.detecting());
  // Ends detection without a report or a deadline, after a request has already gone out.
  probe.finish();  // the transport said what the terminal is
  EXPECT_FALSE(probe.detecting());
  // Once finished, a further ready must not start a new round of requests.
  EXPECT_EQ(probe.ready().send, Send::Nothing);
}

}  // namespace
