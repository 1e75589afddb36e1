// The chat layer's cost on the realistic-width model, timed in process
// against llama.cpp's own work on the same model and text:
//   chat_figures MODEL
//       rendering a turn's conversation through the model's template and
//       parsing its whole answer, against the turn's time to its first token
//       (reading the rendered prompt and choosing one token); and one
//       token's incremental parse (its piece, then the partial parse of the
//       answer so far), against one token's decode; the template's
//       reading (ChatFormat::forModel) and a rendering of the 20 tools of the
//       benchmarks' start line (named afresh each round, as a new process
//       meets them), each against the turn's time to its first token.
// Each figure prints one tab-separated row: figure, floor, ours, ratio, target.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "bench/command_lines.h"
#include "bench/figure_table.h"
#include "bench/start_line_tools.h"
#include "ggml.h"
#include "llama.h"
#include "platform/language_model/llama/answer_reader.h"
#include "platform/language_model/llama/chat_format.h"
#include "platform/language_model/llama/llama_device.h"
#include "quor_ai_helper/generation_schema.h"
#include "quor_ai_helper/protocol.h"

namespace {

using bench::format;
using bench::row;
namespace lm = platform::lm::llama;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
constexpr int kAnswerTokens = 32;
constexpr uint64_t kOneThreadParameterLimit = 16'000'000;  // as the platform decides
constexpr int64_t kBatch = 512;

double ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// A turn as the bridge renders one: instructions with a few earlier exchanges
// folded in, then the prompt.
std::vector<lm::ChatMessage> turn() {
  std::string system = "w1 w2 w3 w4 w5 w6 w7 w8\n\nConversation so far:";
  for (int exchange = 0; exchange < 3; ++exchange) {
    system += "\nUser: " + bench::words(exchange * 40, 12);
    system += "\nAssistant: " + bench::words(exchange * 40 + 12, 28);
  }
  return {{"system", system, {}, {}, {}}, {"user", bench::words(7, 12), {}, {}, {}}};
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
  std::vector<llama_token> tokens(text.size() + 8);
  tokens.resize(static_cast<size_t>(llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()),
                                                   tokens.data(), static_cast<int32_t>(tokens.size()), true, true)));
  return tokens;
}

double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

// The template's reading and a rendering with the start line's tools, each
// round naming the tools afresh: medians of wall and of this thread's CPU
// time (less disturbed by other programs on a busy machine).
struct ChatLayerTimes {
  double read, readCpu, tools, toolsCpu;
};

ChatLayerTimes chatLayerAlone(const llama_model* model, int rounds) {
  const auto platform = lm::makeLlamaDevice(lm::DataFolders{"/nonexistent", "/nonexistent", "/nonexistent"});
  std::vector<double> reads, readCpus, toolRenders, toolCpus;
  for (int round = 0; round < rounds; ++round) {
    auto started = Clock::now();
    double cpu = threadCpuMs();
    const std::shared_ptr<const lm::ChatFormat> fresh = lm::ChatFormat::forModel(model);
    reads.push_back(ms(Clock::now() - started));
    readCpus.push_back(threadCpuMs() - cpu);
    const platform::lm::Tools tools = bench::startLineTools(*platform, round);
    started = Clock::now();
    cpu = threadCpuMs();
    const lm::RenderedChat rendered = fresh->render({{"user", "Hello", {}, {}, {}}}, tools, true);
    toolRenders.push_back(ms(Clock::now() - started));
    toolCpus.push_back(threadCpuMs() - cpu);
  }
  return {bench::median(reads), bench::median(readCpus), bench::median(toolRenders), bench::median(toolCpus)};
}

}  // namespace

int main(int argc, char** argv) {
  // chat_figures MODEL --chat-only ROUNDS: the chat layer's rows alone, in ms.
  const bool chatOnly = argc == 4 && std::string(argv[2]) == "--chat-only";
  if (argc != 2 && !chatOnly) {
    std::fprintf(stderr, "usage: chat_figures MODEL [--chat-only ROUNDS]\n");
    return 2;
  }
  ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_backend_init();
  llama_model* model = llama_model_load_from_file(argv[1], llama_model_default_params());
  if (model == nullptr) return 1;
  if (chatOnly) {
    const ChatLayerTimes times = chatLayerAlone(model, std::max(1, std::atoi(argv[3])));
    std::printf("template read %.3f ms (cpu %.3f)\trender with 20 tools %.3f ms (cpu %.3f)\n", times.read,
                times.readCpu, times.tools, times.toolsCpu);
    llama_model_free(model);
    return 0;
  }
  const llama_vocab* vocab = llama_model_get_vocab(model);
  llama_context_params parameters = llama_context_default_params();
  parameters.n_ctx = static_cast<uint32_t>(std::min<int64_t>(llama_model_n_ctx_train(model), 8192));
  parameters.n_batch = parameters.n_ubatch = static_cast<uint32_t>(std::min<int64_t>(kBatch, parameters.n_ctx));
  parameters.n_seq_max = 1;
  // The platform's thread count before tuning.
  parameters.n_threads = parameters.n_threads_batch =
      llama_model_n_params(model) < kOneThreadParameterLimit
          ? 1
          : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  parameters.no_perf = true;
  llama_context* ctx = llama_init_from_model(model, parameters);
  const std::shared_ptr<const lm::ChatFormat> chat = lm::ChatFormat::forModel(model);
  const std::vector<lm::ChatMessage> messages = turn();
  llama_sampler* greedy = llama_sampler_init_greedy();

  std::vector<double> firstToken, renderParse, decodeOne, parseOne;
  size_t promptTokens = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Ours for the turn: the rendering, and the answer's parse at its end.
    auto started = Clock::now();
    const lm::RenderedChat rendered = chat->render(messages, {}, /*openAssistantTurn=*/true);
    const double renderMs = ms(Clock::now() - started);

    // The floor: reading the rendered prompt and choosing the first token.
    llama_memory_clear(llama_get_memory(ctx), true);
    std::vector<llama_token> tokens = tokenize(vocab, rendered.text());
    promptTokens = tokens.size();
    started = Clock::now();
    for (size_t begin = 0; begin < tokens.size(); begin += static_cast<size_t>(kBatch)) {
      const size_t count = std::min(tokens.size() - begin, static_cast<size_t>(kBatch));
      if (llama_decode(ctx, llama_batch_get_one(tokens.data() + begin, static_cast<int32_t>(count))) != 0) return 1;
    }
    llama_token token = llama_sampler_sample(greedy, ctx, -1);
    firstToken.push_back(ms(Clock::now() - started));

    // The answer, token by token: each decode against its incremental parse.
    lm::AnswerReader reader(rendered.answer, vocab);
    std::string text;
    std::vector<double> decodes, parses;
    for (int generated = 0; generated < kAnswerTokens; ++generated) {
      started = Clock::now();
      text += reader.piece(token);
      reader.cutAtStop(text);
      reader.parse(text, /*partial=*/true);
      parses.push_back(ms(Clock::now() - started));
      started = Clock::now();
      if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) return 1;
      token = llama_sampler_sample(greedy, ctx, -1);
      decodes.push_back(ms(Clock::now() - started));
    }
    decodeOne.push_back(bench::median(decodes));
    parseOne.push_back(bench::median(parses));
    started = Clock::now();
    reader.parse(text, /*partial=*/false);
    renderParse.push_back(renderMs + ms(Clock::now() - started));
  }
  const double floorTurn = bench::median(firstToken), oursTurn = bench::median(renderParse);
  row("template rendering and parsing per turn (" + std::to_string(promptTokens) + "-token prompt, " +
          std::to_string(kAnswerTokens) + "-token answer)",
      format("%.1f ms", floorTurn), format("%.3f ms", oursTurn), format("%.2f %%", 100 * oursTurn / floorTurn),
      "<= 3 %");
  const double floorToken = bench::median(decodeOne), oursToken = bench::median(parseOne);
  row("incremental parsing per token", format("%.2f ms", floorToken), format("%.1f us", 1000 * oursToken),
      format("%.2f %%", 100 * oursToken / floorToken), "<= 2 %");

  // The template's reading and the 20-tool rendering, against the same floor.
  const ChatLayerTimes times = chatLayerAlone(model, 3 * kRounds);
  const double oursRead = times.read, oursTools = times.tools;
  row("reading the model's chat template", format("%.1f ms", floorTurn), format("%.3f ms", oursRead),
      format("%.2f %%", 100 * oursRead / floorTurn), "-");
  row("rendering a conversation with the start line's 20 tools",
      format("%.1f ms", floorTurn), format("%.3f ms", oursTools), format("%.2f %%", 100 * oursTools / floorTurn),
      "-");
  llama_sampler_free(greedy);
  llama_free(ctx);
  llama_model_free(model);
  return 0;
}
