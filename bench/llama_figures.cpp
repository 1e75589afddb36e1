// Figures of quor-ai-helper on a real model run by llama.cpp, each beside a
// bare llama.cpp greedy loop on the same model, thread count and prompt,
// measured in the same run:
//   llama_figures turns HELPER TINY_MODEL REALISTIC_MODEL SCRATCH
//       tokens per second of a streamed turn, time from spawning to the first
//       delta (the bare loop: to its first token, model load included), and
//       peak memory, on a tiny generated model (bridge overhead shows most)
//       and on one of realistic width (per-token work dominates); and the
//       status round trip with a model installed against none.
//   llama_figures threads HELPER REALISTIC_MODEL SCRATCH
//       the thread rows of `turns` alone (see below).
//   llama_figures bare MODEL PROMPT [THREADS]
//       the floor, run as a child: prints "first" at its first token, then
//       "TOKENS SECONDS" for the tokens after the first; with THREADS, that
//       many threads instead of the platform's count before tuning.
//   llama_figures spin
//       a busy program for the figures under load: spins until killed (or
//       its parent ends).
//   llama_figures cache HELPER MODEL SCRATCH
//       the state cache: the first delta of a follow-up turn with 1k, 4k and
//       7k tokens of history already read by the turn before, against a bare
//       llama.cpp loop that loads the state and decodes only the new tokens;
//       the same turn without a usable cache (today's bridge) at 4k; saving
//       the state against reading the prompt; disk per cached token against
//       the KV cache's size per token.
//   llama_figures prepare|resume MODEL TOKENS SHARED STATE
//       the cache's floor, run as a child: prepare decodes the first SHARED
//       of the tokens in the file TOKENS (int32) and saves the state in
//       STATE (llama.cpp's own file); resume loads it, decodes the rest and
//       prints "first" at the first token.
//   llama_figures compare new-turn MODEL SCRATCH ROUNDS HELPER...
//   llama_figures compare follow-up MODEL SCRATCH ROUNDS HELPER...
//       builds side by side, for before/after figures: the first delta of a
//       turn never seen (spawn to the first delta, cancelled there, each
//       helper's cache empty), against the bare loop to its first token (the
//       better of one thread and every core); or
//       the rows of `cache` that time a follow-up turn (1k, 4k, 7k of
//       history). ROUNDS rounds, each the floor and then every helper in
//       turn, so that all meet the same load; prints one row per figure:
//       figure, then the medians in ms of the floor and of each HELPER, all
//       tab-separated.
// The thread rows compare a turn's tokens per second with the better of the
// bare loop on one thread and on every core, on an idle machine and with two
// busy programs per two cores.
// Each figure prints one tab-separated row: figure, floor, ours, ratio, target.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/command_lines.h"
#include "bench/figure_table.h"
#include "ggml.h"
#include "llama.h"
#include "platform/language_model/llama/state_cache.h"

extern char** environ;

namespace {

using bench::format;
using bench::row;
using bench::seconds;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStatusRounds = 200;
constexpr int64_t kBatch = 512;
constexpr uint64_t kOneThreadParameterLimit = 16'000'000;  // as the platform decides
const std::string kPrompt = "hi";

// ---- The bare loop -------------------------------------------------------------

int bare(const std::string& path, const std::string& prompt, int forcedThreads) {
  setenv("GGML_NO_BACKTRACE", "1", 1);
  ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_backend_init();
  llama_model* model = llama_model_load_from_file(path.c_str(), llama_model_default_params());
  if (model == nullptr) return 1;
  const llama_vocab* vocab = llama_model_get_vocab(model);
  const int threads = llama_model_n_params(model) < kOneThreadParameterLimit
                          ? 1
                          : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  llama_context_params parameters = llama_context_default_params();
  parameters.n_ctx = static_cast<uint32_t>(std::min<int64_t>(llama_model_n_ctx_train(model), 8192));
  const int64_t context = parameters.n_ctx;
  parameters.n_batch = parameters.n_ubatch = static_cast<uint32_t>(std::min<int64_t>(kBatch, context));
  parameters.n_threads = parameters.n_threads_batch = forcedThreads > 0 ? forcedThreads : threads;
  llama_context* ctx = llama_init_from_model(model, parameters);

  const llama_chat_message message{"user", prompt.c_str()};
  std::string text(4096, '\0');
  const int32_t length =
      llama_chat_apply_template(llama_model_chat_template(model, nullptr), &message, 1, true, text.data(), 4096);
  text.resize(static_cast<size_t>(std::max(length, 0)));
  std::vector<llama_token> tokens(text.size() + 8);
  tokens.resize(static_cast<size_t>(llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()),
                                                   tokens.data(), static_cast<int32_t>(tokens.size()), true, true)));
  int64_t position = 0;
  for (size_t begin = 0; begin < tokens.size(); begin += static_cast<size_t>(parameters.n_batch)) {
    const size_t count = std::min(tokens.size() - begin, static_cast<size_t>(parameters.n_batch));
    if (llama_decode(ctx, llama_batch_get_one(tokens.data() + begin, static_cast<int32_t>(count))) != 0) return 1;
    position += static_cast<int64_t>(count);
  }
  llama_sampler* greedy = llama_sampler_init_greedy();
  Clock::time_point first;
  int64_t generated = 0;
  for (;;) {
    llama_token token = llama_sampler_sample(greedy, ctx, -1);
    if (llama_vocab_is_eog(vocab, token)) break;
    char piece[256];
    llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
    if (++generated == 1) {
      first = Clock::now();
      std::printf("first\n");
      std::fflush(stdout);
    }
    if (position >= context) break;
    if (llama_decode(ctx, llama_batch_get_one(&token, 1)) != 0) break;
    ++position;
  }
  std::printf("%lld %.6f\n", static_cast<long long>(generated - 1), seconds(Clock::now() - first));
  llama_sampler_free(greedy);
  llama_free(ctx);
  llama_model_free(model);
  return 0;
}

// ---- The cache's floor -----------------------------------------------------------

// A context as the platform makes one for `model`.
llama_context* platformContext(llama_model* model) {
  const int threads = llama_model_n_params(model) < kOneThreadParameterLimit
                          ? 1
                          : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  llama_context_params parameters = llama_context_default_params();
  parameters.n_ctx = static_cast<uint32_t>(std::min<int64_t>(llama_model_n_ctx_train(model), 8192));
  parameters.n_batch = parameters.n_ubatch = static_cast<uint32_t>(std::min<int64_t>(kBatch, parameters.n_ctx));
  parameters.n_seq_max = 1;
  parameters.n_threads = parameters.n_threads_batch = threads;
  parameters.no_perf = true;
  return llama_init_from_model(model, parameters);
}

llama_model* quietLoad(const std::string& path) {
  setenv("GGML_NO_BACKTRACE", "1", 1);
  ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  llama_backend_init();
  return llama_model_load_from_file(path.c_str(), llama_model_default_params());
}

bool decode(llama_context* ctx, std::vector<llama_token>& tokens, size_t begin, size_t end) {
  for (; begin < end; begin += kBatch) {
    const size_t count = std::min(end - begin, static_cast<size_t>(kBatch));
    if (llama_decode(ctx, llama_batch_get_one(tokens.data() + begin, static_cast<int32_t>(count))) != 0) return false;
  }
  return true;
}

std::vector<llama_token> readTokens(const fs::path& path) {
  std::vector<llama_token> tokens(fs::file_size(path) / sizeof(llama_token));
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr || std::fread(tokens.data(), sizeof(llama_token), tokens.size(), file) != tokens.size()) {
    tokens.clear();
  }
  if (file != nullptr) std::fclose(file);
  return tokens;
}

int cacheFloor(bool resume, const std::string& modelPath, const fs::path& tokensPath, size_t shared,
               const std::string& statePath) {
  llama_model* model = quietLoad(modelPath);
  if (model == nullptr) return 1;
  llama_context* ctx = platformContext(model);
  std::vector<llama_token> tokens = readTokens(tokensPath);
  if (!resume) {
    if (!decode(ctx, tokens, 0, shared)) return 1;
    llama_state_seq_save_file(ctx, statePath.c_str(), 0, tokens.data(), shared);
  } else {
    std::vector<llama_token> saved(shared);
    size_t count = 0;
    if (llama_state_seq_load_file(ctx, statePath.c_str(), 0, saved.data(), saved.size(), &count) == 0) return 1;
    if (!decode(ctx, tokens, shared, tokens.size())) return 1;
    llama_sampler* greedy = llama_sampler_init_greedy();
    llama_sampler_sample(greedy, ctx, -1);
    std::printf("first\n");
    std::fflush(stdout);
    llama_sampler_free(greedy);
  }
  llama_free(ctx);
  llama_model_free(model);
  return 0;
}

int spin() {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  volatile uint64_t counter = 0;
  for (;;) counter = counter + 1;
}

// ---- Children -------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  std::string pending;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  Child child;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args, envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // A given variable replaces an inherited one, and a later one an earlier
  // one, of the same name: the child's getenv takes the first it finds.
  const auto name = [](std::string_view variable) { return variable.substr(0, variable.find('=')); };
  const auto givenLater = [&](std::string_view variable, size_t after) {
    for (size_t i = after; i < environment.size(); ++i) {
      if (name(environment[i]) == name(variable)) return true;
    }
    return false;
  };
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (!givenLater(*variable, 0)) envp.push_back(*variable);
  }
  for (size_t i = 0; i < environment.size(); ++i) {
    if (!givenLater(environment[i], i + 1)) envp.push_back(const_cast<char*>(environment[i].c_str()));
  }
  envp.push_back(nullptr);
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  child.input = in[1];
  child.output = out[0];
  return child;
}

bool readLine(Child& child, std::string& line) {
  for (;;) {
    const size_t end = child.pending.find('\n');
    if (end != std::string::npos) {
      line = child.pending.substr(0, end);
      child.pending.erase(0, end + 1);
      return true;
    }
    char chunk[65536];
    const ssize_t n = read(child.output, chunk, sizeof chunk);
    if (n <= 0) return false;
    child.pending.append(chunk, static_cast<size_t>(n));
  }
}

void send(Child& child, const std::string& line) {
  const std::string bytes = line + "\n";
  if (write(child.input, bytes.data(), bytes.size()) < 0) return;
}

// Peak resident memory in KiB.
long finish(Child& child) {
  close(child.input);
  close(child.output);
  int status = 0;
  rusage usage{};
  if (wait4(child.pid, &status, 0, &usage) < 0) return 0;
  return usage.ru_maxrss;
}

struct Run {
  double firstMs = 0;         // from spawning to the first token's line
  double tokensPerSecond = 0;  // over the tokens after the first
  long peakKiB = 0;
};

// The model under `home`, and a state cache there too, so that no figure
// touches the user's own.
std::vector<std::string> dataFolders(const fs::path& home) {
  return {"XDG_DATA_HOME=" + home.string(), "XDG_DATA_DIRS=" + (home / "none").string(),
          "XDG_CACHE_HOME=" + (home / "cache").string()};
}

Run bridgeTurn(const std::string& helper, const fs::path& home) {
  Run run;
  const auto started = Clock::now();
  Child child = spawn({helper}, dataFolders(home));
  send(child, R"({"t":"start","prompt":")" + kPrompt + R"("})");
  std::string line;
  Clock::time_point first, last;
  int64_t deltas = 0;
  while (readLine(child, line)) {
    if (line.rfind(R"({"t":"delta")", 0) != 0) break;
    last = Clock::now();
    if (++deltas == 1) first = last;
  }
  run.firstMs = std::chrono::duration<double, std::milli>(first - started).count();
  run.tokensPerSecond = static_cast<double>(deltas - 1) / seconds(last - first);
  run.peakKiB = finish(child);
  return run;
}

Run bareLoop(const std::string& self, const fs::path& model, int threads = 0) {
  Run run;
  const auto started = Clock::now();
  Child child = spawn({self, "bare", model.string(), kPrompt, std::to_string(threads)}, {});
  std::string line;
  if (readLine(child, line)) run.firstMs = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  long long tokens = 0;
  double elapsed = 0;
  if (readLine(child, line)) std::sscanf(line.c_str(), "%lld %lf", &tokens, &elapsed);
  run.tokensPerSecond = static_cast<double>(tokens) / elapsed;
  run.peakKiB = finish(child);
  return run;
}

// Spawn to the bare loop's first token on `threads` threads, in ms; the
// loop is stopped there.
double bareFirstMs(const std::string& self, const fs::path& model, int threads) {
  const auto started = Clock::now();
  Child child = spawn({self, "bare", model.string(), kPrompt, std::to_string(threads)}, {});
  std::string line;
  double first = 0;
  if (readLine(child, line)) first = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  kill(child.pid, SIGKILL);
  finish(child);
  return first;
}

double statusRoundTripUs(const std::string& helper, const fs::path& home) {
  Child child = spawn({helper}, dataFolders(home));
  std::vector<double> times;
  std::string line;
  for (int round = 0; round < kStatusRounds; ++round) {
    const auto sent = Clock::now();
    send(child, R"({"t":"status"})");
    if (!readLine(child, line)) break;
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
  }
  finish(child);
  std::sort(times.begin(), times.end());
  return times.empty() ? 0 : times[times.size() / 2];
}

fs::path install(const fs::path& scratch, const std::string& name, const fs::path& model) {
  const fs::path home = scratch / name;
  fs::create_directories(home / "quor");
  fs::remove(home / "quor" / "model.gguf");
  fs::create_symlink(fs::absolute(model), home / "quor" / "model.gguf");
  return home;
}

// The median of three runs of each, interleaved so that both meet the same load.
void turnFigures(const std::string& self, const std::string& helper, const fs::path& model, const fs::path& home,
                 const std::string& label) {
  std::vector<Run> floors, ours;
  for (int i = 0; i < 3; ++i) {
    floors.push_back(bareLoop(self, model));
    ours.push_back(bridgeTurn(helper, home));
  }
  const auto median = [](std::vector<Run> runs, auto field) {
    std::sort(runs.begin(), runs.end(), [&](const Run& a, const Run& b) { return field(a) < field(b); });
    return field(runs[1]);
  };
  const auto rate = [](const Run& run) { return run.tokensPerSecond; };
  const auto first = [](const Run& run) { return run.firstMs; };
  const auto peak = [](const Run& run) { return static_cast<double>(run.peakKiB) / 1024.0; };
  row("tokens per second of a streamed turn, " + label, format("%.0f tok/s", median(floors, rate)),
      format("%.0f tok/s", median(ours, rate)), format("%.2fx", median(ours, rate) / median(floors, rate)), ">= 0.95x");
  row("start to the first delta, " + label, format("%.1f ms", median(floors, first)),
      format("%.1f ms", median(ours, first)), format("%.2fx", median(ours, first) / median(floors, first)), "<= 1.1x");
  row("peak memory of a turn, " + label, format("%.1f MiB", median(floors, peak)),
      format("%.1f MiB", median(ours, peak)), format("%+.1f MiB", median(ours, peak) - median(floors, peak)),
      "<= +10 MiB");
}

// A turn's tokens per second against the better of the bare loop on one
// thread and on every core (the median of three interleaved runs each), idle
// and with two busy programs per core pair running throughout.
void threadFigures(const std::string& self, const std::string& helper, const fs::path& model, const fs::path& home) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const bool busy : {false, true}) {
    std::vector<Child> spinners;
    if (busy) {
      for (int i = 0; i < cores; ++i) spinners.push_back(spawn({self, "spin"}, {}));
    }
    std::vector<double> one, all, ours;
    for (int i = 0; i < 3; ++i) {
      one.push_back(bareLoop(self, model, 1).tokensPerSecond);
      all.push_back(bareLoop(self, model, cores).tokensPerSecond);
      ours.push_back(bridgeTurn(helper, home).tokensPerSecond);
    }
    for (Child& spinner : spinners) {
      kill(spinner.pid, SIGKILL);
      finish(spinner);
    }
    const double oneRate = bench::median(one), allRate = bench::median(all), ourRate = bench::median(ours);
    const bool oneBetter = oneRate > allRate;
    const std::string floor = format("%.0f tok/s", std::max(oneRate, allRate)) +
                              (oneBetter ? " (1 thread; " + format("%.0f", allRate) + " with " + std::to_string(cores) + ")"
                                         : " (" + std::to_string(cores) + " threads; " + format("%.0f", oneRate) + " with 1)");
    row(std::string("tokens per second of a turn, realistic width, ") +
            (busy ? "with " + std::to_string(cores) + " busy programs" : "idle") +
            ", against the better thread count of the bare loop",
        floor, format("%.0f tok/s", ourRate), format("%.2fx", ourRate / std::max(oneRate, allRate)), ">= 0.8x");
  }
}

int turns(const std::string& self, const std::string& helper, const fs::path& tiny, const fs::path& realistic,
          const fs::path& scratch) {
  const fs::path tinyHome = install(scratch, "tiny", tiny);
  const fs::path realisticHome = install(scratch, "realistic", realistic);
  const fs::path emptyHome = scratch / "empty";
  fs::create_directories(emptyHome);
  turnFigures(self, helper, tiny, tinyHome, "tiny model (1 thread)");
  turnFigures(self, helper, realistic, realisticHome, "realistic width, random weights");
  threadFigures(self, helper, realistic, realisticHome);
  std::vector<double> none, with;
  for (int i = 0; i < 3; ++i) {
    none.push_back(statusRoundTripUs(helper, emptyHome));
    with.push_back(statusRoundTripUs(helper, realisticHome));
  }
  std::sort(none.begin(), none.end());
  std::sort(with.begin(), with.end());
  row("status round trip, model installed (" + format("%.0f MB", static_cast<double>(fs::file_size(realistic)) / 1e6) +
          ") vs none",
      format("%.0f us", none[1]), format("%.0f us", with[1]),
      format("%.2fx", with[1] / none[1]), "<= 1.2x");
  return 0;
}

// ---- The state cache ------------------------------------------------------------

// A conversation of the realistic model's words. Its tokenizer merges only
// pieces of its vocabulary, which holds the words but not their parts, so each
// word is read as its characters: the history is sized in tokens, counted.
struct Conversation {
  std::string instructions = "w1 w2 w3 w4 w5 w6 w7 w8";
  std::vector<std::pair<std::string, std::string>> history;
  std::string prompt;

  std::string command() const {
    std::string line = R"({"t":"start","instructions":")" + instructions + R"(","history":[)";
    for (size_t i = 0; i < history.size(); ++i) {
      if (i > 0) line += ',';
      line += R"({"role":")";
      line += history[i].first;
      line += R"(","text":")";
      line += history[i].second;
      line += R"("})";
    }
    return line + R"(],"prompt":")" + prompt + "\"}";
  }
  // The rendered text as the bridge folds it, for the floor's tokens.
  std::string rendered() const {
    std::string system = instructions;
    if (!history.empty()) system += "\n\nConversation so far:\n";
    for (size_t i = 0; i < history.size(); ++i) {
      if (i > 0) system += '\n';
      system += history[i].first == "user" ? "User: " : "Assistant: ";
      system += history[i].second;
    }
    return "<|im_start|>system\n" + system + "<|im_end|>\n<|im_start|>user\n" + prompt +
           "<|im_end|>\n<|im_start|>assistant\n";
  }
};

// Turn N with about `historyTokens` tokens of history (as `count` counts the
// rendered text), and turn N+1 after it.
template <typename Count>
std::pair<Conversation, Conversation> conversationOf(int historyTokens, const Count& count) {
  Conversation before;
  before.prompt = bench::words(7, 4);
  for (int word = 0; count(before.rendered()) < static_cast<size_t>(historyTokens); word += 40) {
    before.history.push_back({"user", bench::words(word, 12)});
    before.history.push_back({"assistant", bench::words(word + 12, 28)});
  }
  Conversation after = before;
  after.history.push_back({"user", before.prompt});
  after.history.push_back({"assistant", bench::words(11, 8)});
  after.prompt = bench::words(13, 4);
  return {before, after};
}

// Spawn to the first delta of `conversation` (cancelled there), in ms; the
// process has ended, and stored what it keeps, when this returns.
double firstDeltaMs(const std::string& helper, const fs::path& home, const std::vector<std::string>& environment,
                    const std::string& command) {
  std::vector<std::string> variables = dataFolders(home);
  variables.insert(variables.end(), environment.begin(), environment.end());
  const auto started = Clock::now();
  Child child = spawn({helper}, variables);
  send(child, command);
  std::string line;
  double first = 0;
  while (readLine(child, line)) {
    if (first == 0 && line.rfind(R"({"t":"delta")", 0) == 0) {
      first = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
      send(child, R"({"t":"cancel"})");
    }
    if (line.rfind(R"({"t":"error")", 0) == 0) {
      std::fprintf(stderr, "llama_figures: the bridge answered %s\n", line.c_str());
      break;
    }
    if (line.rfind(R"({"t":"done")", 0) == 0) break;
  }
  finish(child);
  return first;
}

double firstDeltaMs(const std::string& helper, const fs::path& home, const std::vector<std::string>& environment,
                    const Conversation& conversation) {
  return firstDeltaMs(helper, home, environment, conversation.command());
}

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
  std::vector<llama_token> tokens(text.size() + 8);
  tokens.resize(static_cast<size_t>(llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()),
                                                   tokens.data(), static_cast<int32_t>(tokens.size()), true, true)));
  return tokens;
}

double bareResumeMs(const std::string& self, const fs::path& model, const fs::path& tokens, size_t shared,
                    const fs::path& state) {
  const auto started = Clock::now();
  Child child = spawn({self, "resume", model.string(), tokens.string(), std::to_string(shared), state.string()}, {});
  std::string line;
  double first = 0;
  if (readLine(child, line)) first = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  finish(child);
  return first;
}

void copyFolder(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// A follow-up turn with about `history` tokens of history, and its floor's
// files: the follow-up's tokens and the state of those it shares with the
// turn before, saved by a bare loop.
struct FollowUp {
  Conversation before, after;
  std::vector<llama_token> tokens;  // of `after`
  size_t shared = 0;
  fs::path tokensFile, stateFile;
};

FollowUp prepareFollowUp(const std::string& self, const fs::path& model, const llama_vocab* vocab,
                         const fs::path& scratch, int history) {
  FollowUp followUp;
  std::tie(followUp.before, followUp.after) =
      conversationOf(history, [&](const std::string& text) { return tokenize(vocab, text).size(); });
  // The floor's tokens: turn N+1, sharing with turn N what the cache can restore.
  const std::vector<llama_token> first = tokenize(vocab, followUp.before.rendered());
  followUp.tokens = tokenize(vocab, followUp.after.rendered());
  followUp.shared = static_cast<size_t>(
      std::mismatch(first.begin(), first.end(), followUp.tokens.begin(), followUp.tokens.end()).first - first.begin());
  followUp.tokensFile = scratch / "tokens.bin";
  FILE* file = std::fopen(followUp.tokensFile.c_str(), "wb");
  std::fwrite(followUp.tokens.data(), sizeof(llama_token), followUp.tokens.size(), file);
  std::fclose(file);
  followUp.stateFile = scratch / "bare.state";
  Child prepare = spawn({self, "prepare", model.string(), followUp.tokensFile.string(),
                         std::to_string(followUp.shared), followUp.stateFile.string()},
                        {});
  finish(prepare);
  return followUp;
}

// Runs turn N with an empty cache and keeps the cache as it leaves it in
// `kept`, to be put back before each follow-up turn. False when it kept nothing.
bool leaveTurnBefore(const std::string& helper, const fs::path& home, const Conversation& before,
                     const fs::path& kept) {
  fs::remove_all(home / "cache");
  firstDeltaMs(helper, home, {}, before);
  if (!fs::is_directory(home / "cache" / "quor" / "states") || fs::is_empty(home / "cache" / "quor" / "states")) {
    std::fprintf(stderr, "llama_figures: the turn before the follow-up left no entry in %s\n",
                 (home / "cache" / "quor" / "states").c_str());
    return false;
  }
  copyFolder(home / "cache", kept);
  return true;
}

int cacheFigures(const std::string& self, const std::string& helper, const fs::path& model, const fs::path& scratch) {
  const fs::path home = install(scratch, "cache", model);
  llama_model* loaded = quietLoad(model.string());
  if (loaded == nullptr) return 1;
  const llama_vocab* vocab = llama_model_get_vocab(loaded);
  for (const int history : {1000, 4000, 7000}) {
    const FollowUp followUp = prepareFollowUp(self, model, vocab, scratch, history);
    const auto& [before, after, second, shared, tokens, state] = followUp;
    const fs::path afterTurn = scratch / "after-turn";
    if (!leaveTurnBefore(helper, home, before, afterTurn)) {
      llama_model_free(loaded);
      return 1;
    }
    std::vector<double> floors, ours, today;
    for (int i = 0; i < 3; ++i) {
      floors.push_back(bareResumeMs(self, model, tokens, shared, state));
      copyFolder(afterTurn, home / "cache");
      ours.push_back(firstDeltaMs(helper, home, {}, after));
      if (history == 4000) {
        // No cache can be made under a file: the bridge as it was before.
        today.push_back(firstDeltaMs(helper, home, {"XDG_CACHE_HOME=" + (scratch / "tokens.bin").string()}, after));
      }
    }
    const double floor = bench::median(floors), cached = bench::median(ours);
    row("first delta of a follow-up turn, " + std::to_string(history / 1000) + "k tokens of history already read (" +
            std::to_string(shared) + " shared, " + std::to_string(second.size() - shared) + " new)",
        format("%.0f ms", floor), format("%.0f ms", cached), format("%.2fx", cached / floor), "<= 1.3x");
    if (history == 4000) {
      const double before4k = bench::median(today);
      row("the same turn, 4k tokens of history, cache empty before the turn before it vs no cache",
          format("%.0f ms", before4k), format("%.0f ms", cached), format("%.1fx faster", before4k / cached),
          ">= 3x faster");

      // Saving the state after reading the prompt, against reading it.
      llama_context* ctx = platformContext(loaded);
      std::vector<llama_token> prompt = second;
      const auto read = Clock::now();
      decode(ctx, prompt, 0, shared);
      const double readMs = std::chrono::duration<double, std::milli>(Clock::now() - read).count();
      const auto save = Clock::now();
      std::vector<uint8_t> bytes(llama_state_seq_get_size(ctx, 0));
      llama_state_seq_get_data(ctx, bytes.data(), bytes.size(), 0);
      const platform::lm::llama::StateCache cache(scratch / "save-figure");
      cache.store(platform::lm::llama::StateKey{}, std::vector<int32_t>(prompt.begin(), prompt.begin() + shared),
                  bytes);
      const double saveMs = std::chrono::duration<double, std::milli>(Clock::now() - save).count();
      row("saving the state of " + std::to_string(shared) + " tokens (copy and file) vs reading them",
          format("%.0f ms", readMs), format("%.1f ms", saveMs), format("%.1f %%", 100 * saveMs / readMs), "<= 10 %");
      llama_free(ctx);

      // Disk per cached token, against the KV cache llama.cpp allocates per token (16-bit K and V).
      uint64_t fileBytes = 0, fileTokens = 0;
      for (const auto& entry : fs::directory_iterator(afterTurn / "quor" / "states")) {
        FILE* stored = std::fopen(entry.path().c_str(), "rb");
        if (stored == nullptr) continue;
        const platform::lm::llama::ReadAt readAt = [&](uint64_t offset, void* into, size_t size) {
          return std::fseek(stored, static_cast<long>(offset), SEEK_SET) == 0 &&
                 std::fread(into, 1, size, stored) == size;
        };
        if (const auto head = platform::lm::llama::readStateHead(readAt, fs::file_size(entry.path()))) {
          fileBytes += fs::file_size(entry.path());
          fileTokens += head->tokens.size();
        }
        std::fclose(stored);
      }
      const double kvPerToken = 2.0 * 2 * llama_model_n_layer(loaded) *
                                (llama_model_n_embd(loaded) / llama_model_n_head(loaded)) *
                                llama_model_n_head_kv(loaded);
      const double diskPerToken = static_cast<double>(fileBytes) / static_cast<double>(fileTokens);
      row("disk per cached token (about " + std::to_string(fileTokens) + " tokens)", format("%.0f B", kvPerToken),
          format("%.0f B", diskPerToken), format("%.2fx", diskPerToken / kvPerToken), "<= 1.1x");
    }
  }
  llama_model_free(loaded);
  return 0;
}

// ---- Builds side by side ----------------------------------------------------------

void compareRow(const std::string& figure, const std::vector<std::vector<double>>& times) {
  std::string line = figure;
  for (const std::vector<double>& column : times) line += format("\t%.1f", bench::median(column));
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int compareNewTurn(const std::string& self, const fs::path& model, const fs::path& scratch, int rounds,
                   const std::vector<std::string>& helpers) {
  std::vector<fs::path> homes;
  for (size_t i = 0; i < helpers.size(); ++i) homes.push_back(install(scratch, "new-turn-" + std::to_string(i), model));
  const std::string command = R"({"t":"start","prompt":")" + kPrompt + R"("})";
  // The floor is the better of the bare loop on one thread and on every
  // core: the bridge tunes its count to the cores it finds free, and a
  // loop on every core of a busy machine waits for them all.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::vector<double>> times(helpers.size() + 1);
  std::vector<double> oneThread, everyCore;
  for (int round = 0; round < rounds; ++round) {
    oneThread.push_back(bareFirstMs(self, model, 1));
    if (cores > 1) everyCore.push_back(bareFirstMs(self, model, cores));
    for (size_t i = 0; i < helpers.size(); ++i) {
      fs::remove_all(homes[i] / "cache");  // never seen
      times[i + 1].push_back(firstDeltaMs(helpers[i], homes[i], {}, command));
    }
  }
  times[0] = bench::median(everyCore.empty() ? oneThread : everyCore) < bench::median(oneThread) ? everyCore : oneThread;
  compareRow("first delta of a turn never seen, " + model.filename().string(), times);
  return 0;
}

int compareFollowUp(const std::string& self, const fs::path& model, const fs::path& scratch, int rounds,
                    const std::vector<std::string>& helpers) {
  llama_model* loaded = quietLoad(model.string());
  if (loaded == nullptr) return 1;
  const llama_vocab* vocab = llama_model_get_vocab(loaded);
  std::vector<fs::path> homes;
  for (size_t i = 0; i < helpers.size(); ++i) homes.push_back(install(scratch, "follow-up-" + std::to_string(i), model));
  for (const int history : {1000, 4000, 7000}) {
    const FollowUp followUp = prepareFollowUp(self, model, vocab, scratch, history);
    std::vector<fs::path> kept;
    for (size_t i = 0; i < helpers.size(); ++i) {
      kept.push_back(scratch / ("after-turn-" + std::to_string(i)));
      if (!leaveTurnBefore(helpers[i], homes[i], followUp.before, kept.back())) {
        llama_model_free(loaded);
        return 1;
      }
    }
    std::vector<std::vector<double>> times(helpers.size() + 1);
    for (int round = 0; round < rounds; ++round) {
      times[0].push_back(bareResumeMs(self, model, followUp.tokensFile, followUp.shared, followUp.stateFile));
      for (size_t i = 0; i < helpers.size(); ++i) {
        copyFolder(kept[i], homes[i] / "cache");
        times[i + 1].push_back(firstDeltaMs(helpers[i], homes[i], {}, followUp.after));
      }
    }
    compareRow("first delta of a follow-up turn, " + std::to_string(history / 1000) + "k tokens of history (" +
                   std::to_string(followUp.shared) + " shared, " +
                   std::to_string(followUp.tokens.size() - followUp.shared) + " new)",
               times);
  }
  llama_model_free(loaded);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A helper that ends early (an error, a crash) must not end the figures with it.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && (args[0] == "prepare" || args[0] == "resume")) {
    return cacheFloor(args[0] == "resume", args[1], args[2], std::stoul(args[3]), args[4]);
  }
  if (args.size() == 4 && args[0] == "cache") {
    // The bridge takes its data and cache folders only as absolute paths.
    return cacheFigures(fs::canonical("/proc/self/exe").string(), args[1], fs::absolute(args[2]),
                        fs::absolute(args[3]));
  }
  if (args.size() >= 6 && args[0] == "compare" && (args[1] == "new-turn" || args[1] == "follow-up")) {
    const std::vector<std::string> helpers(args.begin() + 5, args.end());
    const auto compare = args[1] == "new-turn" ? compareNewTurn : compareFollowUp;
    return compare(fs::canonical("/proc/self/exe").string(), fs::absolute(args[2]), fs::absolute(args[3]),
                   std::max(1, std::stoi(args[4])), helpers);
  }
  if (args.size() == 3 && args[0] == "bare") return bare(args[1], args[2], 0);
  if (args.size() == 4 && args[0] == "bare") return bare(args[1], args[2], std::stoi(args[3]));
  if (args.size() == 1 && args[0] == "spin") return spin();
  if (args.size() == 4 && args[0] == "threads") {
    threadFigures(fs::canonical("/proc/self/exe").string(), args[1], args[2], install(fs::absolute(args[3]), "realistic", args[2]));
    return 0;
  }
  if (args.size() == 5 && args[0] == "turns") {
    return turns(fs::canonical("/proc/self/exe").string(), args[1], args[2], args[3], fs::absolute(args[4]));
  }
  std::fprintf(stderr, "usage: see the head of llama_figures.cpp\n");
  return 2;
}
