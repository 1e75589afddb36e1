// Figures of structured answers and tools on the llama.cpp platform, each
// beside its floor measured in the same run:
//   grammar_figures SCRATCH REALISTIC_MODEL
//       A tiny generated model that answers {"text":" and then "ab" for ever:
//       a structured answer of {"text": string} (the grammar closes the string
//       at its bound) against the same number of tokens unconstrained. Then
//       the time to write and read the grammars of the 20 tools of the codec
//       benchmark's start line, against the time to first token (model load
//       included) of REALISTIC_MODEL, a model of realistic width.
//   grammar_figures SCRATCH REALISTIC_MODEL CORPUS
//       Also: a structured answer under a Pydantic schema with references
//       (nested and recursive models) against the same tokens unconstrained,
//       and the time to write and read the grammar of the largest schema of
//       CORPUS (the differential test's corpus as JSON, a list of objects
//       with a "schema") against the realistic model's first token.
// Each figure prints one tab-separated row: figure, floor, ours, ratio, target.
#include <algorithm>
#include <chrono>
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
#include "llama.h"
#include "platform/language_model/llama/grammar_sampler.h"
#include "platform/language_model/llama/llama_device.h"
#include "platform/language_model/llama/loaded_model.h"
#include "platform/language_model/llama/model_file.h"
#include "platform/language_model/llama/call_grammar.h"
#include "platform/language_model/llama/chat_format.h"
#include "quor_ai_helper/dynamic_tool.h"
#include "platform/language_model/llama/schema_grammar.h"
#include "quor_ai_helper/generation_schema.h"
#include "quor_ai_helper/json_value.h"
#include "quor_ai_helper/schema_normalization.h"
#include "quor_ai_helper/protocol.h"
#include "quor_ai_helper/tool_bridge.h"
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

// Tokens per second, structured against unconstrained, on the same model,
// prompt and sampler chain but for the grammar.
void grammarCost(const std::string& dataHome) {
  const auto platform = lm::llama::makeLlamaDevice(folders(dataHome));
  const lm::GenerationSchema schema = platform->decodeSchema(kTextSchema);
  const auto model = platform->makeModel(lm::UseCase::general, lm::Guardrails::permissiveContentTransformations);
  std::vector<double> constrained, free;
  int64_t tokens = 0;
  for (int i = 0; i < kRepetitions; ++i) {
    auto session = platform->makeSession(model, {}, lm::Instructions{""});
    const Clock::time_point start = Clock::now();
    const std::string answer = session->respond(lm::Prompt{"go"}, schema, false, {}, {}).jsonString;
    constrained.push_back(seconds(Clock::now() - start));
    // One token per character of the answer, as the model spells it.
    tokens = static_cast<int64_t>(answer.size()) - static_cast<int64_t>(std::string("{\"text\":\"").size()) + 1;
    session = platform->makeSession(model, {}, lm::Instructions{""});
    const Clock::time_point again = Clock::now();
    session->streamResponse(lm::Prompt{"go"}, lm::GenerationOptions::withSamplingMode(std::nullopt, tokens), {},
                            [](const std::string&) {});
    free.push_back(seconds(Clock::now() - again));
  }
  const double ours = static_cast<double>(tokens) / median(constrained);
  const double floor = static_cast<double>(tokens) / median(free);
  row("tokens per second of a structured answer, tiny model (" + std::to_string(tokens) + " tokens)",
      format("%.0f tok/s", floor), format("%.0f tok/s", ours), format("%.2fx", ours / floor), ">= 0.8x");
}

// The same on the realistic model, whose answer is random words: a fixed
// number of tokens, under the grammar of {"text": string} (the words go into
// the string; the answer is cut at the limit) and free.
void grammarCostRealistic(const std::string& dataHome, int64_t tokens) {
  const auto platform = lm::llama::makeLlamaDevice(folders(dataHome));
  const lm::GenerationSchema schema = platform->decodeSchema(kTextSchema);
  const auto model = platform->makeModel(lm::UseCase::general, lm::Guardrails::permissiveContentTransformations);
  const lm::GenerationOptions options = lm::GenerationOptions::withSamplingMode(std::nullopt, tokens);
  std::vector<double> constrained, free;
  // Fewer rounds: each token of this model costs real time.
  for (int i = 0; i < 3; ++i) {
    auto session = platform->makeSession(model, {}, lm::Instructions{""});
    const Clock::time_point start = Clock::now();
    try {
      session->respond(lm::Prompt{"go"}, schema, false, options, {});
    } catch (const lm::GenerationError&) {
      // Cut at the limit, as intended.
    }
    constrained.push_back(seconds(Clock::now() - start));
    session = platform->makeSession(model, {}, lm::Instructions{""});
    const Clock::time_point again = Clock::now();
    session->streamResponse(lm::Prompt{"go"}, options, {}, [](const std::string&) {});
    free.push_back(seconds(Clock::now() - again));
  }
  const double ours = static_cast<double>(tokens) / median(constrained);
  const double floor = static_cast<double>(tokens) / median(free);
  row("tokens per second of a structured answer, realistic model (" + std::to_string(tokens) + " tokens)",
      format("%.1f tok/s", floor), format("%.1f tok/s", ours), format("%.2fx", ours / floor), ">= 0.8x");
}

// A fixed number of tokens on the tiny model that answers {"body":{"text":"
// and then "ab", under the Pydantic schema (the words stay inside the text
// and the answer is cut at the limit) and free.
void referencedGrammarCost(const std::string& dataHome, int64_t tokens) {
  const auto platform = lm::llama::makeLlamaDevice(folders(dataHome));
  const lm::GenerationSchema schema = platform->decodeSchema(normalized(kPydanticSchema));
  const auto model = platform->makeModel(lm::UseCase::general, lm::Guardrails::permissiveContentTransformations);
  const lm::GenerationOptions options = lm::GenerationOptions::withSamplingMode(std::nullopt, tokens);
  std::vector<double> constrained, free;
  for (int i = 0; i < kRepetitions; ++i) {
    auto session = platform->makeSession(model, {}, lm::Instructions{""});
    const Clock::time_point start = Clock::now();
    try {
      session->respond(lm::Prompt{"go"}, schema, false, options, {});
    } catch (const lm::GenerationError&) {
      // Cut at the limit, as intended.
    }
    constrained.push_back(seconds(Clock::now() - start));
    session = platform->makeSession(model, {}, lm::Instructions{""});
    const Clock::time_point again = Clock::now();
    session->streamResponse(lm::Prompt{"go"}, options, {}, [](const std::string&) {});
    free.push_back(seconds(Clock::now() - again));
  }
  const double ours = static_cast<double>(tokens) / median(constrained);
  const double floor = static_cast<double>(tokens) / median(free);
  row("tokens per second, a Pydantic schema with references, tiny model (" + std::to_string(tokens) + " tokens)",
      format("%.0f tok/s", floor), format("%.0f tok/s", ours), format("%.2fx", ours / floor), ">= 0.8x");
}

// Writing the grammar of the corpus's largest schema (by its normalized
// text) and llama.cpp reading it, against a first token of the realistic model.
void largestSchemaGrammar(const std::string& dataHome, const std::string& corpusFile) {
  std::ifstream input(corpusFile);
  std::stringstream text;
  text << input.rdbuf();
  const nlohmann::json corpus = nlohmann::json::parse(text.str());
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

// Writing every tool's grammar (the decoder's check and the call grammar)
// and llama.cpp reading it, against a first token of the realistic model.
void grammarBuild(const std::string& dataHome) {
  const std::optional<bridge::Command> start = bridge::decodeCommand(bench::startLine());
  if (!start || !start->tools) throw std::runtime_error("the start line has no tools");
  std::vector<double> builds, firsts;
  for (int i = 0; i < kRepetitions; ++i) {
    const auto platform = lm::llama::makeLlamaDevice(folders(dataHome));
    const Clock::time_point begin = Clock::now();
    const auto model = platform->makeModel(lm::UseCase::general, lm::Guardrails::permissiveContentTransformations);
    auto session = platform->makeSession(model, {}, lm::Instructions{""});
    session->streamResponse(lm::Prompt{"Hello"}, lm::GenerationOptions::withSamplingMode(std::nullopt, 1), {},
                            [](const std::string&) {});
    firsts.push_back(seconds(Clock::now() - begin));

    bridge::Output output(-1);
    bridge::ToolBridge toolBridge(output);
    const auto loaded = lm::llama::LoadedModel::load(lm::llama::inspectModelFile(
        *lm::llama::findInstalledModel(folders(dataHome))));
    const Clock::time_point buildStart = Clock::now();
    lm::Tools tools;
    for (const bridge::ToolDefinition& definition : *start->tools) {
      tools.push_back(std::make_shared<bridge::DynamicTool>(
          definition.name, definition.description,
          bridge::makeGenerationSchema(*platform, definition.name, definition.schema), toolBridge, std::stop_token{}));
    }
    const lm::llama::RenderedChat rendered =
        loaded->chatFormat().render({{"user", "Hello", {}, {}, {}}}, tools, /*openAssistantTurn=*/true);
    lm::llama::TurnCallGrammars calls(tools);
    if (const auto& grammar = calls.of(*rendered.answer).grammar) {
      const auto sampler = lm::llama::makeLazyGrammarSampler(loaded->vocab(), grammar->grammar, grammar->triggerPatterns,
                                                             grammar->triggerTokens,
                                                             std::make_shared<lm::llama::GrammarState>());
    }
    builds.push_back(seconds(Clock::now() - buildStart));
  }
  const double floor = median(firsts), ours = median(builds);
  row("grammar of the 20-tool start line, against the realistic model's first token", format("%.1f ms", floor * 1e3),
      format("%.2f ms", ours * 1e3), format("%.1f%%", 100 * ours / floor), "< 5%");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: grammar_figures SCRATCH REALISTIC_MODEL [CORPUS]\n");
    return 2;
  }
  const std::filesystem::path scratch = argv[1];
  test_support::TestModel tiny;
  tiny.answer({"{\"text\":\"", "a", "b"});
  tiny.follow(tiny.token("b"), tiny.token("a"));
  tiny.setContextLength(4096);
  tiny.write(scratch / "tiny" / "quor" / "model.gguf");
  std::filesystem::create_directories(scratch / "realistic" / "quor");
  std::filesystem::remove(scratch / "realistic" / "quor" / "model.gguf");
  std::filesystem::create_symlink(std::filesystem::absolute(argv[2]), scratch / "realistic" / "quor" / "model.gguf");
  grammarCost((scratch / "tiny").string());
  grammarCostRealistic((scratch / "realistic").string(), 24);
  grammarBuild((scratch / "realistic").string());
  if (argc == 4) {
    test_support::TestModel referenced;
    referenced.answer({"{\"body\":{\"text\":\"", "a", "b"});
    referenced.follow(referenced.token("b"), referenced.token("a"));
    referenced.setContextLength(4096);
    referenced.write(scratch / "referenced" / "quor" / "model.gguf");
    referencedGrammarCost((scratch / "referenced").string(), 600);
    largestSchemaGrammar((scratch / "realistic").string(), argv[3]);
  }
  return 0;
}
