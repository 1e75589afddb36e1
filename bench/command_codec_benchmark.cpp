// Decoding and encoding command lines, beside the cheapest parse of the same
// bytes. "Ours" is decodeCommand of the line plus what the bridge encodes
// from the result: the status event for `status`; for a `start`, each tool's
// normalized schema text and the folded instructions (what a turn hands the
// model) and the event that closes the turn. The floor is a simdjson DOM
// parse of the same bytes with one reused parser; nlohmann::json::parse is
// the common alternative, and simdjson with a fresh parser per line shows
// what first-touch page faults cost (counter page_faults: per iteration).
//
//   build/bench/bin/command_codec_benchmark --benchmark_min_time=0.5
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/command_lines.h"
#include "quor_ai_helper/protocol.h"
#include "quor_ai_helper/schema_normalization.h"
#include "quor_ai_helper/turn_runner.h"

namespace {

using bridge::JSONValue;
namespace wire = bridge::wire;

const std::string& lineOf(int64_t which) {
  static const std::vector<std::string> lines = {bench::statusLine(), bench::startLine(), bench::promptLine()};
  return lines.at(static_cast<size_t>(which));
}

// What the bridge encodes from each command, encoded as it would.
size_t encodeResult(const bridge::Command& command) {
  std::string out;
  if (command.t == wire::statusCommand) {
    JSONValue::Object event{{std::string(wire::t), JSONValue(wire::statusEvent)},
                            {std::string(wire::available), JSONValue(false)},
                            {std::string(wire::reason), JSONValue(wire::deviceNotEligible)},
                            {std::string(wire::contextTokens), JSONValue(4096)}};
    JSONValue(std::move(event)).encodeTo(out);
    return out.size();
  }
  size_t total = 0;
  if (command.tools) {
    for (const bridge::ToolDefinition& tool : *command.tools) {
      total += bridge::normalizeSchema(tool.schema, tool.name).encodedData().value_or("").size();
    }
  }
  if (command.history && !command.history->empty()) {
    total += bridge::instructionsWithHistory(command.instructions.value_or(""), *command.history).size();
  }
  JSONValue::Object done{{std::string(wire::t), JSONValue(wire::doneEvent)}};
  JSONValue(std::move(done)).encodeTo(out);
  return total + out.size();
}

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void setCounters(benchmark::State& state, const std::string& line, long faultsBefore) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
  state.counters["page_faults"] =
      benchmark::Counter(static_cast<double>(minorFaults() - faultsBefore), benchmark::Counter::kAvgIterations);
}

void BM_Ours(benchmark::State& state) {
  const std::string& line = lineOf(state.range(0));
  const long faults = minorFaults();
  for (auto _ : state) {
    std::optional<bridge::Command> command = bridge::decodeCommand(line);
    if (!command) state.SkipWithError("line not decoded");
    benchmark::DoNotOptimize(encodeResult(*command));
  }
  setCounters(state, line, faults);
}

void BM_Simdjson(benchmark::State& state) {
  const std::string& line = lineOf(state.range(0));
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(line);
  const long faults = minorFaults();
  for (auto _ : state) {
    simdjson::dom::element document;
    if (parser.parse(padded).get(document) != simdjson::SUCCESS) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(document);
  }
  setCounters(state, line, faults);
}

void BM_SimdjsonFreshParser(benchmark::State& state) {
  const std::string& line = lineOf(state.range(0));
  const simdjson::padded_string padded(line);
  const long faults = minorFaults();
  for (auto _ : state) {
    simdjson::dom::parser parser;
    simdjson::dom::element document;
    if (parser.parse(padded).get(document) != simdjson::SUCCESS) state.SkipWithError("not parsed");
    benchmark::DoNotOptimize(document);
  }
  setCounters(state, line, faults);
}

void BM_Nlohmann(benchmark::State& state) {
  const std::string& line = lineOf(state.range(0));
  const long faults = minorFaults();
  for (auto _ : state) {
    nlohmann::json document = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(document);
  }
  setCounters(state, line, faults);
}

// 0 status, 1 the 1 MB start, 2 the 48 MB prompt.
BENCHMARK(BM_Simdjson)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ours)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SimdjsonFreshParser)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Nlohmann)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
