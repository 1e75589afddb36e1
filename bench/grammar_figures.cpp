// Figures of structured answers and tools on the llama.cpp platform, each
// beside its floor measured in the same run:
//   grammar_figures [--only ROW]... SCRATCH REALISTIC_MODEL [CORPUS]
//       A tiny generated model that answers {"text":" and then "ab" for ever:
//       a structured answer of {"text": string} (the grammar closes the string
//       at its bound) against the same number of tokens unconstrained. The
//       same on a model as wide as REALISTIC_MODEL (random weights, written
//       here with room for a long answer), whose answer is random words. The
//       stacks llama.cpp's matcher keeps per character of these answers. Then
//       the time to write and read the grammars of the 20 tools of the codec
//       benchmark's start line, against the time to first token (model load
//       included) of REALISTIC_MODEL, a model of realistic width.
//       With CORPUS (the differential test's corpus as JSON, a list of objects
//       with a "schema" and "instances"), also: a structured answer under a
//       Pydantic schema with references (nested and recursive models)
//       against the same tokens unconstrained, the stacks per character over
//       every instance of the corpus the grammars take, and the time to write
//       and read the grammar of the largest schema of CORPUS against the
//       realistic model's first token.
//   ROW (repeatable) runs only the rows named: tiny, realistic, stacks,
//   tools, referenced, largest.
// Each figure prints one tab-separated row: figure, floor, ours, ratio, target.
// A structured answer and its floor run in pairs, alternately first, after
// one pair that is not counted; the ratio is that of the medians, and the
// figure names the spread of the pairs' own ratios (the run's noise).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/command_lines.h"
#include "bench/figure_table.h"
#include "bench/start_line_tools.h"
#include "llama.h"
#include "platform/language_model/llama/grammar_sampler.h"
#include "platform/language_model/llama/llama_device.h"
#include "platform/language_model/llama/loaded_model.h"
#include "platform/language_model/llama/model_file.h"
#include "platform/language_model/llama/call_grammar.h"
#include "platform/language_model/llama/chat_format.h"
#include "platform/language_model/llama/grammar_matcher.h"
#include "platform/language_model/llama/member_order.h"
#include "platform/language_model/llama/utf8.h"
#include "platform/language_model/llama/schema_grammar.h"
#include "quor_ai_helper/generation_schema.h"
#include "quor_ai_helper/json_value.h"
#include "quor_ai_helper/schema_normalization.h"
#include "quor_ai_helper/protocol.h"
#include "tests/support/test_model.h"

namespace {

using bench::format;
using bench::median;
using bench::row;
using bench::seconds;
namespace lm = platform::lm;
using Clock = std::chrono::steady_clock;

constexpr int kRepetitions = 5;
const char* const kTextSchema =
    R"({"type":"object","title":"Response","properties":{"text":{"type":"string"}},"required":["text"],)"
    R"("additionalProperties":false,"x-order":["text"]})";

// What Pydantic writes for Answer{body: Text, tree: Node}, Text{text: str},
// Node{label: str, children: list[Node] = []}: references into "$defs", one
// of them recursive.
const char* const kPydanticSchema =
    R"({"$defs":{"Node":{"properties":{"label":{"title":"Label","type":"string"},"children":{"default":[],)"
    R"("items":{"$ref":"#/$defs/Node"},"title":"Children","type":"array"}},"required":["label"],"title":"Node",)"
    R"("type":"object"},"Text":{"properties":{"text":{"title":"Text","type":"string"}},"required":["text"],)"
    R"("title":"Text","type":"object"}},"properties":{"body":{"$ref":"#/$defs/Text"},"tree":{"$ref":"#/$defs/Node"}},)"
    R"("required":["body","tree"],"title":"Answer","type":"object"})";

// A host's schema as the bridge hands it to the platform's decoder.
std::string normalized(const std::string& schemaText) {
  const std::optional<bridge::JSONValue> schema = bridge::JSONValue::parse(schemaText);
  if (!schema) throw std::runtime_error("a schema that is not JSON");
  return bridge::normalizeSchema(*schema, "Answer").encodedData().value();
}

lm::llama::DataFolders folders(const std::string& dataHome) { return {dataHome, dataHome, dataHome + "/none"}; }

// The process's CPU time: less disturbed than the wall clock by other
// programs on a busy machine.
double processorSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The quartiles' distance around the median of `values`, as a fraction of it.
double spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const double q1 = values[values.size() / 4], q3 = values[(3 * values.size()) / 4];
  return (q3 - q1) / median(values);
}

// Times a structured answer and its floor in `pairs` interleaved pairs
// (alternately first, after one pair not counted) and prints the row of
// `tokens` tokens per second: the medians of the wall clock, the ratio of
// the CPU times' medians beside it, and the spread of the pairs' own ratios.
void pairedRow(const std::string& figure, int64_t tokens, int pairs, const char* unit, const std::string& target,
               const std::function<void()>& structured, const std::function<void()>& free) {
  struct Times {
    double wall, processor;
  };
  const auto timed = [](const std::function<void()>& run) {
    const double processorStart = processorSeconds();
    const Clock::time_point start = Clock::now();
    run();
    return Times{seconds(Clock::now() - start), processorSeconds() - processorStart};
  };
  std::vector<double> constrained, unconstrained, constrainedProcessor, unconstrainedProcessor, ratios;
  for (int pair = -1; pair < pairs; ++pair) {
    Times ours{}, floor{};
    if (pair % 2 == 0) {
      ours = timed(structured);
      floor = timed(free);
    } else {
      floor = timed(free);
      ours = timed(structured);
    }
    if (pair < 0) continue;
    constrained.push_back(ours.wall);
    unconstrained.push_back(floor.wall);
    constrainedProcessor.push_back(ours.processor);
    unconstrainedProcessor.push_back(floor.processor);
    ratios.push_back(floor.wall / ours.wall);
  }
  const double ours = static_cast<double>(tokens) / median(constrained);
  const double floor = static_cast<double>(tokens) / median(unconstrained);
  row(figure + " (" + std::to_string(tokens) + " tokens, " + std::to_string(pairs) + " pairs; pair ratios' spread " +
          format("%.1f%%", 100 * spread(ratios)) +
          format("; CPU time %.2fx)", median(unconstrainedProcessor) / median(constrainedProcessor)),
      format(unit, floor), format(unit, ours), format("%.2fx", ours / floor), target);
}

// Tokens per second, structured against unconstrained, on the same model,
// prompt and sampler chain but for the grammar.
void grammarCost(const std::string& dataHome) {
  const auto platform = lm::llama::makeLlamaDevice(folders(dataHome));
  const lm::GenerationSchema schema = platform->decodeSchema(kTextSchema);
  const auto model = platform->makeModel(lm::UseCase::general, lm::Guardrails::permissiveContentTransformations);
  // One token per character of the answer, as the model spells it.
  const std::string answer =
      platform->makeSession(model, {}, lm::Instructions{""})->respond(lm::Prompt{"go"}, schema, false, {}, {}).jsonString;
  const int64_t tokens = static_cast<int64_t>(answer.size()) - static_cast<int64_t>(std::string("{\"text\":\"").size()) + 1;
  pairedRow(
      "tokens per second of a structured answer, tiny model", tokens, 9, "%.0f tok/s", ">= 0.90x",
      [&] { platform->makeSession(model, {}, lm::Instructions{""})->respond(lm::Prompt{"go"}, schema, false, {}, {}); },
      [&] {
        platform->makeSession(model, {}, lm::Instructions{""})
            ->streamResponse(lm::Prompt{"go"}, lm::GenerationOptions::withSamplingMode(std::nullopt, tokens), {},
                             [](const std::string&) {});
      });
}

// A structured answer cut at `tokens` tokens (the words of the answer go
// into the string; a token limit is a failure, as intended here) and the same
// number of tokens free.
void cutAnswerRow(const std::string& figure, const std::string& dataHome, const std::string& schemaText,
                  int64_t tokens, int pairs, const char* unit, const std::string& target) {
  const auto platform = lm::llama::makeLlamaDevice(folders(dataHome));
  const lm::GenerationSchema schema = platform->decodeSchema(schemaText);
  const auto model = platform->makeModel(lm::UseCase::general, lm::Guardrails::permissiveContentTransformations);
  const lm::GenerationOptions options = lm::GenerationOptions::withSamplingMode(std::nullopt, tokens);
  pairedRow(
      figure, tokens, pairs, unit, target,
      [&] {
        try {
          platform->makeSession(model, {}, lm::Instructions{""})->respond(lm::Prompt{"go"}, schema, false, options, {});
        } catch (const lm::GenerationError&) {
          // Cut at the limit, as intended.
        }
      },
      [&] {
        platform->makeSession(model, {}, lm::Instructions{""})
            ->streamResponse(lm::Prompt{"go"}, options, {}, [](const std::string&) {});
      });
}

// The realistic model's shape (that of quor-test-model --realistic) with
// room for an answer long enough that its per-token cost outweighs the noise.
void writeLongRealisticModel(const std::filesystem::path& file) {
  test_support::TestModel model;
  for (int word = 0; word < 4000; ++word) model.token(" w" + std::to_string(word));
  model.setName("quor realistic-width random model");
  model.setRandomWeights(/*embedding=*/1024, /*feedForward=*/2816, /*layers=*/4, /*heads=*/16, /*seed=*/7);
  model.setContextLength(512);
  model.write(file);
}

// Stacks per character: mean and maximum over `texts` (each taken by its
// grammar), as one row.
struct StackFigures {
  size_t characters = 0;
  size_t total = 0;
  size_t maximum = 0;
  void add(const std::vector<size_t>& counts) {
    for (size_t count : counts) {
      total += count;
      maximum = std::max(maximum, count);
    }
    characters += counts.size();
  }
  double mean() const { return characters == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(characters); }
};

void stackRow(const std::string& figure, const StackFigures& figures) {
  row(figure + " (" + std::to_string(figures.characters) + " characters)", "1 stack",
      format("mean %.2f, ", figures.mean()) + "max " + std::to_string(figures.maximum), format("%.2fx", figures.mean()),
      "few");
}

std::vector<size_t> stacksOf(const std::string& grammarText, const std::string& answer) {
  const std::optional<lm::llama::GrammarMatcher> matcher = lm::llama::GrammarMatcher::parse(grammarText);
  if (!matcher) throw std::runtime_error("llama.cpp refuses a grammar the writer wrote");
  std::optional<std::vector<size_t>> counts = matcher->stacksWhileReading(answer);
  if (!counts) throw std::runtime_error("the grammar refuses the answer " + answer);
  return *counts;
}

// The stacks of the grammar rows' own answers.
void answerStacks(const std::string& dataHome) {
  const auto platform = lm::llama::makeLlamaDevice(folders(dataHome));
  std::string words;
  for (int i = 0; i < 100; ++i) words += " w" + std::to_string(i * 37 % 4000);
  StackFigures text;
  text.add(stacksOf(lm::llama::answerGrammar(platform->decodeSchema(kTextSchema)), "{\"text\":\"" + words + "\"}"));
  stackRow("grammar stacks per character, {\"text\": string} answer", text);
  StackFigures referenced;
  referenced.add(stacksOf(
      lm::llama::answerGrammar(platform->decodeSchema(normalized(kPydanticSchema))),
      R"({"body":{"text":"ab ab"},"tree":{"label":"root","children":[{"label":"a","children":[]},)"
      R"({"label":"b","children":[{"label":"c"}]}]}})"));
  stackRow("grammar stacks per character, the Pydantic schema with references", referenced);
}

// The stacks over every instance of the corpus that its schema's grammar
// takes, spelled in the grammar's order; then the schemas that keep the most.
void corpusStacks(const std::string& dataHome, const nlohmann::json& corpus, bool detail) {
  const auto platform = lm::llama::makeLlamaDevice(folders(dataHome));
  StackFigures all;
  struct Worst {
    double mean;
    size_t maximum;
    std::string source;
  };
  std::vector<Worst> schemas;
  for (const nlohmann::json& entry : corpus) {
    std::optional<lm::GenerationSchema> schema;
    std::string grammar;
    try {
      schema = platform->decodeSchema(normalized(entry.at("schema").dump()));
      grammar = lm::llama::answerGrammar(*schema);
    } catch (const std::exception&) {
      continue;  // a schema the writer refuses
    }
    const std::optional<lm::llama::GrammarMatcher> matcher = lm::llama::GrammarMatcher::parse(grammar);
    if (!matcher) throw std::runtime_error("llama.cpp refuses a grammar the writer wrote");
    StackFigures own;
    for (const nlohmann::json& instance : entry.at("instances")) {
      const std::optional<std::string> spelled = lm::llama::inGrammarOrder(*schema, instance.get<std::string>());
      if (!spelled) continue;
      const auto counts = matcher->stacksWhileReading(*spelled);
      if (!counts) continue;
      own.add(*counts);
      if (detail) {
        std::string marked;
        const std::vector<uint32_t> points = lm::llama::codePointsOf(*spelled);
        for (size_t i = 0; i < points.size() && i < counts->size(); ++i) {
          marked += static_cast<char>(points[i] < 128 ? points[i] : '?');
          if ((*counts)[i] > 3) {
            marked.push_back('[');
            marked.append(std::to_string((*counts)[i]));
            marked.push_back(']');
          }
        }
        std::printf("##\t%s\n", marked.c_str());
      }
    }
    if (own.characters == 0) continue;
    all.characters += own.characters;
    all.total += own.total;
    all.maximum = std::max(all.maximum, own.maximum);
    schemas.push_back({own.mean(), own.maximum, entry.value("source", std::string()) + " " + entry.value("name", std::string())});
  }
  stackRow("grammar stacks per character, every taken instance of the corpus (" + std::to_string(schemas.size()) +
               " schemas)",
           all);
  if (!detail) return;
  std::sort(schemas.begin(), schemas.end(), [](const Worst& a, const Worst& b) { return a.mean > b.mean; });
  for (const Worst& worst : schemas) std::printf("#\t%s\tmean %.2f\tmax %zu\n", worst.source.c_str(), worst.mean, worst.maximum);
}

// Writing the grammar of the corpus's largest schema (by its normalized
// text) and llama.cpp reading it, against a first token of the realistic model.
void largestSchemaGrammar(const std::string& dataHome, const nlohmann::json& corpus) {
  std::string largest;
  for (const nlohmann::json& entry : corpus) {
    std::string schema = normalized(entry.at("schema").dump());
    if (schema.size() > largest.size()) largest = std::move(schema);
  }
  std::vector<double> builds, firsts;
  for (int i = 0; i < kRepetitions; ++i) {
    const auto platform = lm::llama::makeLlamaDevice(folders(dataHome));
    const Clock::time_point begin = Clock::now();
    const auto model = platform->makeModel(lm::UseCase::general, lm::Guardrails::permissiveContentTransformations);
    auto session = platform->makeSession(model, {}, lm::Instructions{""});
    session->streamResponse(lm::Prompt{"Hello"}, lm::GenerationOptions::withSamplingMode(std::nullopt, 1), {},
                            [](const std::string&) {});
    firsts.push_back(seconds(Clock::now() - begin));

    const auto loaded = lm::llama::LoadedModel::load(lm::llama::inspectModelFile(
        *lm::llama::findInstalledModel(folders(dataHome))));
    const Clock::time_point buildStart = Clock::now();
    const lm::GenerationSchema schema = platform->decodeSchema(largest);
    const auto sampler = lm::llama::makeGrammarSampler(loaded->vocab(), lm::llama::answerGrammar(schema),
                                                       std::make_shared<lm::llama::GrammarState>());
    builds.push_back(seconds(Clock::now() - buildStart));
  }
  const double floor = median(firsts), ours = median(builds);
  row("grammar of the largest corpus schema (" + std::to_string(largest.size()) +
          " bytes), against the realistic model's first token",
      format("%.1f ms", floor * 1e3), format("%.2f ms", ours * 1e3), format("%.1f%%", 100 * ours / floor), "<= 2%");
}

// What a 20-tool start line costs on the way to the first token: each tool's
// schema decoded (the decoder's check writes its grammar), the conversation
// rendered with the tools, and the answer's call constraint set up as the
// turn sets it up (a lazy call grammar is built when a call starts, not
// before the first token), against a first token of the realistic model.
void grammarBuild(const std::string& dataHome) {
  const std::optional<bridge::Command> start = bridge::decodeCommand(bench::startLine());
  if (!start || !start->tools) throw std::runtime_error("the start line has no tools");
  std::vector<double> builds, checks, renders, answers, firsts;
  for (int i = 0; i < kRepetitions; ++i) {
    const auto platform = lm::llama::makeLlamaDevice(folders(dataHome));
    const Clock::time_point begin = Clock::now();
    const auto model = platform->makeModel(lm::UseCase::general, lm::Guardrails::permissiveContentTransformations);
    auto session = platform->makeSession(model, {}, lm::Instructions{""});
    session->streamResponse(lm::Prompt{"Hello"}, lm::GenerationOptions::withSamplingMode(std::nullopt, 1), {},
                            [](const std::string&) {});
    firsts.push_back(seconds(Clock::now() - begin));

    const auto loaded = lm::llama::LoadedModel::load(lm::llama::inspectModelFile(
        *lm::llama::findInstalledModel(folders(dataHome))));
    const Clock::time_point buildStart = Clock::now();
    // Each repetition names the tools afresh, as a new process meets them:
    // nothing kept for one tool set carries over to the next.
    const lm::Tools tools = bench::startLineTools(*platform, i);
    const Clock::time_point decoded = Clock::now();
    const lm::llama::RenderedChat rendered =
        loaded->chatFormat().render({{"user", "Hello", {}, {}, {}}}, tools, /*openAssistantTurn=*/true);
    const Clock::time_point renderEnd = Clock::now();
    lm::llama::TurnCallGrammars calls(tools);
    const lm::llama::Sampler constraint =
        calls.constraint(rendered.answer, loaded->vocab(), std::make_shared<lm::llama::GrammarState>());
    const Clock::time_point end = Clock::now();
    builds.push_back(seconds(end - buildStart));
    checks.push_back(seconds(decoded - buildStart) + seconds(end - renderEnd));
    renders.push_back(seconds(renderEnd - decoded));

    // A structured answer under the first tool's parameters, decoded afresh:
    // its grammar is written when the answer starts.
    const std::string name = start->tools->front().name + "_answer_" + std::to_string(i);
    const lm::GenerationSchema schema = bridge::makeGenerationSchema(*platform, name, start->tools->front().schema);
    const Clock::time_point answerStart = Clock::now();
    const std::string grammar = lm::llama::answerGrammar(schema);
    answers.push_back(seconds(Clock::now() - answerStart));
    if (grammar.empty()) throw std::runtime_error("no answer grammar");
  }
  const double floor = median(firsts);
  const auto share = [&](const char* figure, const std::vector<double>& times) {
    const double ours = median(times);
    row(figure, format("%.1f ms", floor * 1e3), format("%.2f ms", ours * 1e3), format("%.1f%%", 100 * ours / floor),
        "<= 1%");
  };
  share("grammar of the 20-tool start line, against the realistic model's first token", builds);
  share("  of it, the grammar work alone: schema checks and call constraint", checks);
  share("  of it, rendering the conversation with the 20 tools", renders);
  share("the first structured answer's grammar, written at the answer's start", answers);
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> only;
  std::vector<std::string> arguments;
  bool detail = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only.insert(argv[++i]);
    } else if (std::strcmp(argv[i], "--stack-detail") == 0) {
      detail = true;
    } else {
      arguments.emplace_back(argv[i]);
    }
  }
  if (arguments.size() != 2 && arguments.size() != 3) {
    std::fprintf(stderr, "usage: grammar_figures [--only ROW]... [--stack-detail] SCRATCH REALISTIC_MODEL [CORPUS]\n");
    return 2;
  }
  const auto runs = [&](const char* name) { return only.empty() || only.count(name) > 0; };
  const std::filesystem::path scratch = std::filesystem::absolute(arguments[0]);
  test_support::TestModel tiny;
  tiny.answer({"{\"text\":\"", "a", "b"});
  tiny.follow(tiny.token("b"), tiny.token("a"));
  tiny.setContextLength(4096);
  tiny.write(scratch / "tiny" / "quor" / "model.gguf");
  std::filesystem::create_directories(scratch / "realistic" / "quor");
  std::filesystem::remove(scratch / "realistic" / "quor" / "model.gguf");
  std::filesystem::create_symlink(std::filesystem::absolute(arguments[1]), scratch / "realistic" / "quor" / "model.gguf");
  if (runs("tiny")) grammarCost((scratch / "tiny").string());
  if (runs("realistic")) {
    writeLongRealisticModel(scratch / "realistic-long" / "quor" / "model.gguf");
    cutAnswerRow("tokens per second of a structured answer, realistic model", (scratch / "realistic-long").string(),
                 kTextSchema, 160, 7, "%.1f tok/s", ">= 0.95x");
  }
  if (runs("stacks")) answerStacks((scratch / "tiny").string());
  if (runs("tools")) grammarBuild((scratch / "realistic").string());
  if (arguments.size() == 3) {
    std::ifstream input(arguments[2]);
    std::stringstream text;
    text << input.rdbuf();
    const nlohmann::json corpus = nlohmann::json::parse(text.str());
    if (runs("referenced")) {
      test_support::TestModel referenced;
      referenced.answer({"{\"body\":{\"text\":\"", "a", "b"});
      referenced.follow(referenced.token("b"), referenced.token("a"));
      referenced.setContextLength(4096);
      referenced.write(scratch / "referenced" / "quor" / "model.gguf");
      cutAnswerRow("tokens per second, a Pydantic schema with references, tiny model",
                   (scratch / "referenced").string(), normalized(kPydanticSchema), 600, 9, "%.0f tok/s", ">= 0.90x");
    }
    if (runs("stacks")) corpusStacks((scratch / "tiny").string(), corpus, detail);
    if (runs("largest")) largestSchemaGrammar((scratch / "realistic").string(), corpus);
  }
  return 0;
}
