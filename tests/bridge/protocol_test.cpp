// decodeCommand: what a line decodes to (the process tests cover which lines
// are refused; here the decoded fields themselves).
#include "quor_ai_helper/protocol.h"

#include <gtest/gtest.h>

namespace bridge {
namespace {

// The literals join into one line that also carries keys the decoder has no field for, "x" inside
// a history item and "unknown" at the top level; the command must decode all the same.
TEST(DecodeCommand, FillsEveryField) {
  const std::optional<Command> command = decodeCommand(
      R"({"t":"start","instructions":"be brief","history":[{"role":"assistant","text":"hi","x":1},)"
      R"({"role":"User","text":"yo"}],"tools":[{"name":"find","description":"finds","schema":{"type":"object"}},)"
      R"({"name":"n","description":"d","schema":null}],"prompt":"go","response_schema":{"type":"string"},)"
      R"("id":"c1","content":"ok","unknown":{"deep":[1]}})");
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->t, "start");
  EXPECT_EQ(command->instructions, "be brief");
  ASSERT_TRUE(command->history.has_value());
  ASSERT_EQ(command->history->size(), 2u);
  EXPECT_EQ((*command->history)[0].role, "assistant");
  EXPECT_EQ((*command->history)[0].text, "hi");
  // The role keeps its capital letter: decoding neither lowercases nor refuses it.
  EXPECT_EQ((*command->history)[1].role, "User");
  ASSERT_TRUE(command->tools.has_value());
  ASSERT_EQ(command->tools->size(), 2u);
  EXPECT_EQ((*command->tools)[0].name, "find");
  EXPECT_EQ((*command->tools)[0].description, "finds");
  EXPECT_EQ((*command->tools)[0].schema.encodedData(), R"({"type":"object"})");
  // A tool's null schema is kept as a null value and the tool stays in the list, unlike a null at
  // the top level, which counts as absent.
  EXPECT_TRUE((*command->tools)[1].schema.isNull());
  EXPECT_EQ(command->prompt, "go");
  ASSERT_TRUE(command->response_schema.has_value());
  EXPECT_EQ(command->response_schema->encodedData(), R"({"type":"string"})");
  EXPECT_EQ(command->id, "c1");
  EXPECT_EQ(command->content, "ok");
}

TEST(DecodeCommand, NullAndAbsentAreTheSame) {
  for (const char* line : {R"({"t":"x"})", R"({"t":"x","instructions":null,"history":null,"tools":null,)"
                                            R"("prompt":null,"response_schema":null,"id":null,"content":null})"}) {
    SCOPED_TRACE(line);
    const std::optional<Command> command = decodeCommand(line);
    ASSERT_TRUE(command.has_value());
    // A single field that is present, even with an empty list or text, makes the whole condition
    // true; the trace names the line it came from.
    EXPECT_FALSE(command->instructions || command->history || command->tools || command->prompt ||
                 command->response_schema || command->id || command->content);
  }
}

TEST(DecodeCommand, EmptyListsAndTextsArePresent) {
  const std::optional<Command> command = decodeCommand(R"({"t":"start","history":[],"tools":[],"prompt":""})");
  ASSERT_TRUE(command.has_value());
  // An optional without a value never equals a list, so this fails too if the empty list was read
  // as absent. The prompt check below works the same way.
  EXPECT_EQ(command->history, std::vector<HistoryItem>{});
  EXPECT_TRUE(command->tools.has_value() && command->tools->empty());
  EXPECT_EQ(command->prompt, "");
  // A schema of false or 0 is a value, not an absence.
  EXPECT_EQ(decodeCommand(R"({"t":"start","response_schema":false})")->response_schema->encodedData(), "false");
}

}  // namespace

// Comparing the history lists above needs this. A field added to HistoryItem must be compared here
// too, or a difference in it goes unnoticed.
bool operator==(const HistoryItem& a, const HistoryItem& b) { return a.role == b.role && a.text == b.text; }

}  // namespace bridge
