// Whole turns through quor-ai-helper-sim, as a host sees them: the exact
// event lines on standard output and the platform calls in the transcript,
// for streamed and structured answers, history, tools, every failure of a
// turn, cancellation, options by system version, and the end of input.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

namespace {

using test_support::ChildProcess;
using test_support::ExitStatus;
using Lines = std::vector<std::string>;

const std::string kProgram = QUOR_AI_HELPER_SIM_PATH;
const std::string kDone = R"({"t":"done"})";
const std::string kModelLine =
    R"({"call":"model","guardrails":"permissiveContentTransformations","useCase":"general"})";

// One quor-ai-helper-sim process on a scenario of the test's own, with its
// transcript; both files live as long as the object.
class SimulatedTurn {
 public:
  explicit SimulatedTurn(const std::string& scenario) {
    std::ofstream(scenarioPath()) << scenario;
    child_.emplace(kProgram, ChildProcess::Options{{scenarioPath(), transcriptPath()}, std::nullopt});
  }

  void send(const std::string& line) { EXPECT_TRUE(child_->write(line + "\n")) << line; }
  // Writes a line the process may never read: once its turn is over it ends
  // by itself, and a write to a process that has ended fails.
  void offer(const std::string& line) { (void)child_->write(line + "\n"); }
  void closeInput() { child_->closeStdin(); }

  // The next event line, or a marker that no line came.
  std::string next() { return child_->readLine().value_or("<no line>"); }

  // Every line until the process ends; the process must end by itself with
  // status 0 and a silent standard error.
  Lines rest() {
    const auto lines = child_->readAllLines();
    EXPECT_TRUE(lines.has_value()) << "the process did not end";
    EXPECT_EQ(child_->remainingOutput(), "") << "a line without its line feed";
    const auto status = child_->wait();
    EXPECT_TRUE(status.has_value()) << "still running";
    if (status) {
      EXPECT_EQ(*status, (ExitStatus{true, 0})) << describe(*status);
    }
    EXPECT_EQ(child_->standardError(), "");
    return lines.value_or(Lines{});
  }

  Lines transcript() const {
    std::ifstream file(transcriptPath());
    Lines lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  // The one transcript line of `call`, or a marker saying how many there were.
  // Keys are sorted, so "call" opens every line but a tool's, which opens
  // with its "arguments".
  std::string transcriptCall(const std::string& call) const {
    const std::string opening = call == "tool" ? R"({"arguments":)" : R"({"call":")" + call + R"(")";
    Lines found;
    for (const std::string& line : transcript()) {
      if (line.starts_with(opening)) found.push_back(line);
    }
    return found.size() == 1 ? found[0] : std::to_string(found.size()) + " lines of " + call;
  }

 private:
  std::string scenarioPath() const { return (folder_ / "scenario.json").string(); }
  std::string transcriptPath() const { return (folder_ / "transcript.jsonl").string(); }

  // Declared first, so it goes after the process.
  test_support::ScratchFolder folder_{"turn-sim"};
  std::optional<ChildProcess> child_;
};

Lines withDone(Lines lines) {
  lines.push_back(kDone);
  return lines;
}

// A streamed turn's answer as the host receives it, for snapshots of every
// shape. The scenarios spell combining marks and emoji as JSON escapes; the
// events carry them as UTF-8.
TEST(TurnProcess, SnapshotsBecomeDeltas) {
  struct Row {
    std::string name;
    std::string steps;
    Lines events;
  };
  const std::vector<Row> rows = {
      {"extending, equal, rewritten and shorter snapshots",
       R"([{"snapshot":"abc"},{"snapshot":"abcde"},{"snapshot":"abcXY"},{"snapshot":"abcXY"},{"snapshot":"abc"},{"snapshot":"abcXYZ"}])",
       {R"({"t":"delta","text":"abc"})", R"({"t":"delta","text":"de"})", R"({"t":"delta","text":"XY"})",
        R"({"t":"delta","text":"XYZ"})"}},
      {"no snapshot at all", R"([])", {}},
      {"an empty first snapshot sends nothing", R"([{"snapshot":""},{"snapshot":"Hi"}])",
       {R"({"t":"delta","text":"Hi"})"}},
      // Snapshots that only grow send exactly what was added, even where a
      // model's token ends inside a character: the host's text is the answer.
      {"a combining mark joining the last letter",
       R"([{"snapshot":"cafe"},{"snapshot":"cafe\u0301"},{"snapshot":"cafe\u0301s"}])",
       {R"({"t":"delta","text":"cafe"})", "{\"t\":\"delta\",\"text\":\"\xCC\x81\"}",
        R"({"t":"delta","text":"s"})"}},
      {"a skin-tone modifier after the thumb",
       R"([{"snapshot":"ok \ud83d\udc4d"},{"snapshot":"ok \ud83d\udc4d\ud83c\udffd"}])",
       {"{\"t\":\"delta\",\"text\":\"ok \xF0\x9F\x91\x8D\"}", "{\"t\":\"delta\",\"text\":\"\xF0\x9F\x8F\xBD\"}"}},
      {"a flag's second regional indicator",
       R"([{"snapshot":"\ud83c\uddeb"},{"snapshot":"\ud83c\uddeb\ud83c\uddf7"}])",
       {"{\"t\":\"delta\",\"text\":\"\xF0\x9F\x87\xAB\"}", "{\"t\":\"delta\",\"text\":\"\xF0\x9F\x87\xB7\"}"}},
      {"a Hangul syllable written jamo by jamo",
       R"([{"snapshot":"\u1100"},{"snapshot":"\u1100\u1161"}])",
       {"{\"t\":\"delta\",\"text\":\"\xE1\x84\x80\"}", "{\"t\":\"delta\",\"text\":\"\xE1\x85\xA1\"}"}},
      {"precomposed and decomposed characters are equal",
       R"([{"snapshot":"caf\u00e9"},{"snapshot":"cafe\u0301"},{"snapshot":"cafe\u0301!"}])",
       {"{\"t\":\"delta\",\"text\":\"caf\xC3\xA9\"}", R"({"t":"delta","text":"!"})"}},
      {"an emoji sequence growing code point by code point",
       R"([{"snapshot":"Hi \ud83d\udc69"},{"snapshot":"Hi \ud83d\udc69\u200d\ud83d\udc67"},{"snapshot":"Hi \ud83d\udc69\u200d\ud83d\udc67 ok"}])",
       {"{\"t\":\"delta\",\"text\":\"Hi \xF0\x9F\x91\xA9\"}",
        "{\"t\":\"delta\",\"text\":\"\xE2\x80\x8D\xF0\x9F\x91\xA7\"}", R"({"t":"delta","text":" ok"})"}},
      {"a shorter snapshot cutting a character in two",
       R"([{"snapshot":"ab\u0301"},{"snapshot":"ab"},{"snapshot":"abc"}])",
       {"{\"t\":\"delta\",\"text\":\"ab\xCC\x81\"}", R"({"t":"delta","text":"b"})", R"({"t":"delta","text":"c"})"}},
      {"quotes, backslashes, line breaks and solidus in the text",
       R"([{"snapshot":"say \"a/b\"\n"},{"snapshot":"say \"a/b\"\n\\ \u0001"}])",
       {R"({"t":"delta","text":"say \"a/b\"\n"})", R"({"t":"delta","text":"\\ \u0001"})"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatedTurn turn(R"({"steps":)" + row.steps + "}");
    turn.send(R"({"t":"start","prompt":"Go"})");
    EXPECT_EQ(turn.rest(), withDone(row.events));
    EXPECT_EQ(turn.transcript(),
              (Lines{kModelLine, R"({"call":"session","instructions":"","tools":[]})",
                     R"({"call":"streamResponse","options":{"initializer":"samplingMode","maximumResponseTokens":null,"sampling":null,"temperature":null},"prompt":"Go"})"}));
  }
}

TEST(TurnProcess, StructuredTurnIsOneDeltaAndDone) {
  // Snapshots are the streamed path's; the last "respond" reached is the answer,
  // sent as its JSON text exactly, spacing included.
  SimulatedTurn turn(R"({"steps":[{"snapshot":"ignored"},{"respond":"{\"a\":0}"},{"sleepMs":1},)"
                     R"({"respond":"{ \"city\" : \"Lisbon\", \"path\":\"a/b\" }"}]})");
  turn.send(R"({"t":"start","instructions":"Be exact.","prompt":"Weather?",)"
            R"("response_schema":{"type":"object","properties":{"city":{"type":"string"}}}})");
  EXPECT_EQ(turn.rest(), (Lines{R"({"t":"delta","text":"{ \"city\" : \"Lisbon\", \"path\":\"a/b\" }"})", kDone}));
  const std::string schemaText =
      R"({\"additionalProperties\":false,\"properties\":{\"city\":{\"type\":\"string\"}},\"title\":\"Response\",\"type\":\"object\",\"x-order\":[\"city\"]})";
  EXPECT_EQ(turn.transcript(),
            (Lines{kModelLine, R"({"call":"session","instructions":"Be exact.","tools":[]})",
                   R"({"call":"schema","route":"json","text":")" + schemaText + R"("})",
                   R"({"call":"respond","includeSchemaInPrompt":true,"options":{"initializer":"samplingMode","maximumResponseTokens":null,"sampling":null,"temperature":null},"prompt":"Weather?","schema":{"json":")" +
                       schemaText + R"("}})"}));
}

TEST(TurnProcess, HistoryIsFoldedIntoTheInstructions) {
  struct Row {
    std::string fields;
    std::string sessionLine;
  };
  const std::vector<Row> rows = {
      {R"("instructions":"Be brief.")", R"({"call":"session","instructions":"Be brief.","tools":[]})"},
      {R"("instructions":"Be brief.","history":[])", R"({"call":"session","instructions":"Be brief.","tools":[]})"},
      {R"("instructions":"Be brief.","history":[{"role":"user","text":"Hi"},{"role":"assistant","text":"Hello!"}])",
       R"({"call":"session","instructions":"Be brief.\n\nConversation so far:\nUser: Hi\nAssistant: Hello!","tools":[]})"},
      // Only the exact role "assistant" is the model; any other role is the user.
      {R"("history":[{"role":"Assistant","text":"a"},{"role":"system","text":"b: c"},{"role":"","text":""},{"role":"assistant","text":"two\nlines"}])",
       R"({"call":"session","instructions":"\n\nConversation so far:\nUser: a\nUser: b: c\nUser: \nAssistant: two\nlines","tools":[]})"},
      {R"("instructions":null,"history":null,"prompt":null)", R"({"call":"session","instructions":"","tools":[]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fields);
    SimulatedTurn turn(R"({"steps":[{"snapshot":"ok"}]})");
    turn.send(R"({"t":"start",)" + row.fields + "}");
    EXPECT_EQ(turn.rest(), (Lines{R"({"t":"delta","text":"ok"})", kDone}));
    EXPECT_EQ(turn.transcriptCall("session"), row.sessionLine);
  }
}

const std::string kLookupTool =
    R"({"name":"lookup","description":"Weather of a city","schema":{"type":"object","properties":{"city":{"type":"string"}}}})";

TEST(TurnProcess, ToolCallsAreNumberedAndAnsweredById) {
  SimulatedTurn turn(R"({"steps":[)"
                     R"({"snapshot":"Looking."},)"
                     R"({"toolCall":{"name":"lookup","arguments":"{\"city\":\"Lisbon\"}"}},)"
                     R"({"toolCall":{"name":"lookup","arguments":"{city: Porto"}},)"
                     R"({"toolCall":{"name":"lookup","arguments":"[1,\"two\",null]"}},)"
                     R"({"snapshot":"Looking. Done."}]})");
  turn.send(R"({"t":"start","prompt":"Weather?","tools":[)" + kLookupTool + "]}");
  EXPECT_EQ(turn.next(), R"({"t":"delta","text":"Looking."})");
  EXPECT_EQ(turn.next(), R"({"args":{"city":"Lisbon"},"id":"c1","name":"lookup","t":"tool_call"})");
  // Ids that no call waits under are ignored, and the bridge goes on serving.
  turn.send(R"({"t":"tool_result","id":"c2","content":"too early"})");
  turn.send(R"({"t":"tool_result","content":"no id"})");
  turn.send(R"({"t":"tool_result","id":"C1","content":"wrong case"})");
  turn.send(R"({"t":"status"})");
  EXPECT_EQ(turn.next(), R"({"available":true,"context_tokens":4096,"reason":null,"t":"status"})");
  turn.send(R"({"t":"tool_result","id":"c1","content":"sunny, 24 \u00b0C"})");
  // Arguments that are not JSON reach the host as an empty object.
  EXPECT_EQ(turn.next(), R"({"args":{},"id":"c2","name":"lookup","t":"tool_call"})");
  turn.send(R"({"t":"tool_result","id":"c1","content":"answered twice"})");
  turn.send(R"({"t":"tool_result","id":"c2"})");  // no content: empty text
  EXPECT_EQ(turn.next(), R"({"args":[1,"two",null],"id":"c3","name":"lookup","t":"tool_call"})");
  turn.send(R"({"t":"tool_result","id":"c3","content":"third","extra":[1]})");
  EXPECT_EQ(turn.rest(), (Lines{R"({"t":"delta","text":" Done."})", kDone}));

  const std::string schemaText =
      R"({\"additionalProperties\":false,\"properties\":{\"city\":{\"type\":\"string\"}},\"title\":\"lookup\",\"type\":\"object\",\"x-order\":[\"city\"]})";
  EXPECT_EQ(turn.transcript(),
            (Lines{kModelLine,
                   R"({"call":"schema","route":"json","text":")" + schemaText + R"("})",
                   R"({"call":"tokenCount","count":0,"of":"instructions"})",
                   R"({"call":"tokenCount","count":2,"of":"prompt"})",
                   R"({"call":"tokenCount","count":6,"of":"tools"})",
                   R"({"call":"session","instructions":"","tools":[{"description":"Weather of a city","name":"lookup","parameters":{"json":")" +
                       schemaText + R"("}}]})",
                   R"({"call":"streamResponse","options":{"initializer":"samplingMode","maximumResponseTokens":768,"sampling":null,"temperature":null},"prompt":"Weather?"})",
                   "{\"arguments\":\"{\\\"city\\\":\\\"Lisbon\\\"}\",\"call\":\"tool\",\"name\":\"lookup\",\"output\":\"sunny, 24 \xC2\xB0"
                   "C\"}",
                   R"({"arguments":"{city: Porto","call":"tool","name":"lookup","output":""})",
                   R"({"arguments":"[1,\"two\",null]","call":"tool","name":"lookup","output":"third"})"}));
}

// The model's arguments are read as the host's commands are: member names
// that are canonically equivalent are one member, the last one written.
TEST(TurnProcess, ToolCallArgumentsNameEachMemberOnce) {
  SimulatedTurn turn(R"({"steps":[{"toolCall":{"name":"lookup",)"
                     R"("arguments":"{\"caf\\u00e9\":1,\"cafe\\u0301\":2,\"city\":\"Lisbon\"}"}}]})");
  turn.send(R"({"t":"start","tools":[)" + kLookupTool + "]}");
  EXPECT_EQ(turn.next(), "{\"args\":{\"cafe\xCC\x81\":2,\"city\":\"Lisbon\"},\"id\":\"c1\",\"name\":\"lookup\",\"t\":\"tool_call\"}");
  turn.send(R"({"t":"tool_result","id":"c1","content":"ok"})");
  EXPECT_EQ(turn.rest(), Lines{kDone});
}

TEST(TurnProcess, CancelReleasesTheWaitingCallAndEndsWithDone) {
  SimulatedTurn turn(R"({"steps":[{"snapshot":"Wait"},{"toolCall":{"name":"lookup","arguments":"{}"}},)"
                     R"({"snapshot":"Wait for it"}]})");
  turn.send(R"({"t":"start","tools":[)" + kLookupTool + "]}");
  EXPECT_EQ(turn.next(), R"({"t":"delta","text":"Wait"})");
  EXPECT_EQ(turn.next(), R"({"args":{},"id":"c1","name":"lookup","t":"tool_call"})");
  turn.send(R"({"t":"cancel"})");
  // The turn may end, and the process with it, as soon as the cancel is read.
  turn.offer(R"({"t":"tool_result","id":"c1","content":"too late"})");
  turn.offer(R"({"t":"start"})");
  // The model got "cancelled" as the tool's output, then stopped; the late
  // answer and the second start change nothing. The refusal comes before the
  // turn's done or not at all, since the process may end before it is read.
  Lines rest = turn.rest();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), kDone);
  rest.pop_back();
  std::erase(rest, R"({"kind":"concurrent_requests","message":"a turn is already running","t":"error"})");
  EXPECT_EQ(rest, Lines{});
  EXPECT_EQ(turn.transcriptCall("tool"), R"({"arguments":"{}","call":"tool","name":"lookup","output":"cancelled"})");
}

TEST(TurnProcess, CancelledTurnEndsWithDoneWhateverTheModelReports) {
  struct Row {
    std::string name;
    std::string steps;
  };
  const std::vector<Row> rows = {
      {"the model stops at the cancellation", R"([{"snapshot":"Part"},{"waitForCancel":true},{"snapshot":"Part two"}])"},
      {"an error after the cancellation",
       R"([{"snapshot":"Part"},{"waitForCancel":true},{"throw":{"type":"GenerationError","case":"rateLimited"}}])"},
      {"an unknown error after the cancellation",
       R"([{"snapshot":"Part"},{"waitForCancel":true},{"throw":{"type":"Other","description":"boom"}}])"},
      {"a pause cut short", R"([{"snapshot":"Part"},{"sleepMs":60000},{"snapshot":"Part two"}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatedTurn turn(R"({"steps":)" + row.steps + "}");
    turn.send(R"({"t":"start"})");
    EXPECT_EQ(turn.next(), R"({"t":"delta","text":"Part"})");
    turn.send(R"({"t":"cancel"})");
    EXPECT_EQ(turn.rest(), Lines{kDone});
  }
}

// Each way a turn can fail, with the exact event the host gets.
TEST(TurnProcess, FailuresOfATurn) {
  struct Row {
    std::string name;
    std::string scenario;
    std::string start;
    Lines events;
  };
  const std::string tool = R"("tools":[)" + kLookupTool + "]";
  const std::vector<Row> rows = {
      {"unavailable model: the error alone, before any tool is looked at",
       R"({"availability":"appleIntelligenceNotEnabled","schemaDecoder":"reject"})",
       R"({"t":"start","tools":[{"name":"x","description":"","schema":5}]})",
       {R"({"kind":"unavailable","message":"apple_intelligence_not_enabled","t":"error"})"}},
      {"unavailable for no known reason", R"({"availability":"other"})", R"({"t":"start"})",
       {R"({"kind":"unavailable","message":"unknown","t":"error"})"}},
      {"a tool schema the builder cannot express", R"({"schemaDecoder":"reject","steps":[{"snapshot":"no"}]})",
       R"({"t":"start","tools":[{"name":"say \"hi\"","description":"","schema":5}]})",
       {R"x({"kind":"unsupported_schema","message":"invalid(\"schema for say \\\"hi\\\" is not an object\")","t":"error"})x"}},
      {"a response schema the builder cannot express", R"({"schemaDecoder":"reject","steps":[{"respond":"{}"}]})",
       R"({"t":"start","response_schema":[1,2]})",
       {R"x({"kind":"unsupported_schema","message":"invalid(\"schema for Response is not an object\")","t":"error"})x"}},
      {"a schema the framework refuses",
       R"({"schemaDecoder":"reject","schemaAssemblyError":{"type":"GenerationSchemaError","description":"bad guide"}})",
       R"({"t":"start","response_schema":{"type":"object"}})", {R"({"kind":"unsupported_schema","message":"bad guide","t":"error"})"}},
      {"input over the budget", R"({"tokenCounts":{"instructions":2000,"prompt":300,"tools":5},"steps":[{"snapshot":"no"}]})",
       R"({"t":"start",)" + tool + "}",
       {R"({"kind":"context_window","message":"Chat input contains 2305 tokens; the input budget is 2304 of 4096, reserving tool results and a response.","t":"error"})"}},
      {"token counting fails",
       R"({"tokenCountError":{"type":"GenerationError","case":"rateLimited","description":"slow down"}})",
       R"({"t":"start",)" + tool + "}", {R"({"kind":"rate_limited","message":"slow down","t":"error"})"}},
      {"the framework fails mid-stream: the deltas sent stay sent",
       R"({"steps":[{"snapshot":"Hel"},{"snapshot":"Hello"},{"throw":{"type":"GenerationError","case":"guardrailViolation","description":"unsafe"}}]})",
       R"({"t":"start"})",
       {R"({"t":"delta","text":"Hel"})", R"({"t":"delta","text":"lo"})",
        R"({"kind":"guardrail","message":"unsafe","t":"error"})"}},
      {"context window exceeded while generating",
       R"({"steps":[{"throw":{"type":"GenerationError","case":"exceededContextWindowSize","description":"too long"}}]})",
       R"({"t":"start"})", {R"({"kind":"context_window","message":"too long","t":"error"})"}},
      {"a newer error on a newer system",
       R"({"os":"27.0","steps":[{"throw":{"type":"LanguageModelError","case":"contextSizeExceeded"}}]})",
       R"({"t":"start"})", {R"({"kind":"context_window","message":"simulated LanguageModelError","t":"error"})"}},
      {"the same error type unknown to an older system",
       R"({"os":"26.0","steps":[{"throw":{"type":"LanguageModelError","case":"contextSizeExceeded"}}]})",
       R"({"t":"start"})", {R"({"kind":"generation_failed","message":"simulated LanguageModelError","t":"error"})"}},
      {"the model calls a tool it was not given", R"({"steps":[{"toolCall":{"name":"nope","arguments":"{}"}}]})",
       R"({"t":"start",)" + tool + "}", {R"({"kind":"tool_failed","message":"no tool named nope","t":"error"})"}},
      {"a structured turn without an answer", R"({"steps":[{"snapshot":"text only"}]})",
       R"({"t":"start","response_schema":{"type":"object"}})",
       {R"({"kind":"decoding","message":"no structured answer","t":"error"})"}},
      {"a structured turn refused", R"({"steps":[{"throw":{"type":"GenerationError","case":"refusal","description":"no"}}]})",
       R"({"t":"start","response_schema":{"type":"object"}})", {R"({"kind":"guardrail","message":"no","t":"error"})"}},
      {"the framework's own cancellation is not a failure",
       R"({"steps":[{"snapshot":"a"},{"throw":{"type":"CancellationError"}}]})", R"({"t":"start"})",
       {R"({"t":"delta","text":"a"})", kDone}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatedTurn turn(row.scenario);
    turn.send(row.start);
    EXPECT_EQ(turn.rest(), row.events);
  }
}

// Generation options by system release and path: the initializer follows the
// release, and only a streamed turn with tools has a response-token limit.
TEST(TurnProcess, GenerationOptionsByReleaseAndPath) {
  struct Row {
    std::string os;
    std::string fields;
    std::string call;
    std::string options;
  };
  const std::string tool = R"("tools":[)" + kLookupTool + "]";
  const std::vector<Row> rows = {
      {"27.0", tool, "streamResponse", R"({"initializer":"samplingMode","maximumResponseTokens":768,"sampling":null,"temperature":null})"},
      {"27.0", R"("tools":[])", "streamResponse", R"({"initializer":"samplingMode","maximumResponseTokens":null,"sampling":null,"temperature":null})"},
      {"28.2", tool + R"(,"response_schema":null)", "streamResponse",
       R"({"initializer":"samplingMode","maximumResponseTokens":768,"sampling":null,"temperature":null})"},
      {"26.4", tool, "streamResponse", R"({"initializer":"sampling","maximumResponseTokens":768,"sampling":null,"temperature":null})"},
      {"26.0", R"("prompt":"x")", "streamResponse", R"({"initializer":"sampling","maximumResponseTokens":null,"sampling":null,"temperature":null})"},
      {"27.0", tool + R"(,"response_schema":{"type":"object"})", "respond",
       R"({"initializer":"samplingMode","maximumResponseTokens":null,"sampling":null,"temperature":null})"},
      {"26.9", tool + R"(,"response_schema":{"type":"object"})", "respond",
       R"({"initializer":"sampling","maximumResponseTokens":null,"sampling":null,"temperature":null})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.os + " " + row.fields);
    SimulatedTurn turn(R"({"os":")" + row.os + R"(","steps":[{"respond":"{}"}]})");
    turn.send(R"({"t":"start",)" + row.fields + "}");
    const Lines events = turn.rest();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), kDone);
    const std::string line = turn.transcriptCall(row.call);
    const std::string key = R"("options":)";
    const size_t at = line.find(key);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.substr(at + key.size(), row.options.size()), row.options) << line;
  }
}

// At the end of input the process ends at once: a running turn is cut off
// without a closing event, a waiting tool call is abandoned.
TEST(TurnProcess, EndOfInputCutsTheTurnOff) {
  struct Row {
    std::string steps;
    std::string lastEvent;
  };
  const std::vector<Row> rows = {
      {R"([{"snapshot":"Partial"},{"waitForCancel":true},{"snapshot":"Partial answer"}])",
       R"({"t":"delta","text":"Partial"})"},
      {R"([{"toolCall":{"name":"lookup","arguments":"{}"}},{"snapshot":"never"}])",
       R"({"args":{},"id":"c1","name":"lookup","t":"tool_call"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.steps);
    SimulatedTurn turn(R"({"steps":)" + row.steps + "}");
    turn.send(R"({"t":"start","tools":[)" + kLookupTool + "]}");
    EXPECT_EQ(turn.next(), row.lastEvent);
    turn.closeInput();
    EXPECT_EQ(turn.rest(), Lines{});
  }
}

}  // namespace
