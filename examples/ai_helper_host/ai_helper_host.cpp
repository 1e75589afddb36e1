// ai_helper_host: a small host application of the language-model bridge, as
// an example of what a real host does. It starts the bridge as a child
// process with pipes on its standard streams, asks for the model's status,
// runs a streamed turn in which the model calls the host's "lookup" tool and
// the host answers it, then, in a second bridge process (one turn per
// process), asks for a structured answer. It prints every line in both
// directions as it goes, and the conversation readably at the end.
//
// Usage: ai_helper_host BRIDGE [ARGUMENT...]
//   e.g. ai_helper_host quor-ai-helper-sim examples/scenarios/demo.json
// Exit status 0 when both turns ended with done, 1 otherwise.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The bridge never needs this long between two events of the demonstration;
// a host of a real model would wait as long as the user does.
constexpr auto kEventTimeout = std::chrono::seconds(10);

// One bridge process: commands go to its stdin, events come from its stdout.
class Bridge {
 public:
  explicit Bridge(const std::vector<std::string>& command) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    toBridge_ = input[1];
    fromBridge_ = output[0];
  }
  ~Bridge() {
    closeInput();
    if (fromBridge_ >= 0) ::close(fromBridge_);
    if (pid_ > 0) exitStatus();
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  bool started() const { return pid_ > 0; }

  void send(const json& command) {
    const std::string line = command.dump() + "\n";
    std::printf("  host   > %s", line.c_str());
    for (size_t written = 0; written < line.size();) {
      const ssize_t count = ::write(toBridge_, line.data() + written, line.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;  // the bridge has gone; its events tell the rest
      written += static_cast<size_t>(count);
    }
  }

  // The next event, or nothing when the bridge ends its output or is silent
  // for too long.
  std::optional<json> nextEvent() {
    const auto deadline = Clock::now() + kEventTimeout;
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        std::printf("  bridge < %s\n", line.c_str());
        json event = json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (event.is_discarded() || !event.is_object()) return std::nullopt;
        return event;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd ready{fromBridge_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t count = ::read(fromBridge_, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(count));
    }
  }

  void closeInput() {
    if (toBridge_ >= 0) ::close(toBridge_);
    toBridge_ = -1;
  }

  int exitStatus() {
    if (pid_ <= 0) return -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int toBridge_ = -1;
  int fromBridge_ = -1;
  std::string pending_;
};

// The host's own tool: what the model may call during a turn.
const json kLookupTool = {
    {"name", "lookup"},
    {"description", "Current weather of a city"},
    {"schema",
     {{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}, {"required", json::array({"city"})}}}};

std::string lookup(const json& args) {
  static const std::map<std::string, std::string> weather = {
      {"Lisbon", "sunny, 24 \xC2\xB0" "C"}, {"Porto", "cloudy, 19 \xC2\xB0" "C"}};
  const std::string city = args.is_object() && args.contains("city") && args["city"].is_string()
                               ? args["city"].get<std::string>()
                               : "";
  const auto found = weather.find(city);
  return found != weather.end() ? found->second : "no weather known for \"" + city + "\"";
}

// One readable line of the conversation.
struct Said {
  std::string who;
  std::string text;
};

// Runs one turn on a fresh bridge: sends `start`, prints the answer as it
// streams, carries out the model's tool calls. True when the turn ended
// with done.
bool runTurn(const std::vector<std::string>& bridgeCommand, const json& start, std::vector<Said>& conversation) {
  Bridge bridge(bridgeCommand);
  if (!bridge.started()) {
    std::printf("cannot start %s\n", bridgeCommand[0].c_str());
    return false;
  }
  bridge.send(start);
  conversation.push_back({"You", start.value("prompt", "")});
  std::string answer;
  bool done = false;
  while (auto event = bridge.nextEvent()) {
    const std::string type = event->value("t", "");
    if (type == "delta") {
      answer += event->value("text", "");
    } else if (type == "tool_call") {
      // The answer so far came before the call; keep that order when printing.
      if (!answer.empty()) conversation.push_back({"Assistant", answer});
      answer.clear();
      const std::string output = lookup((*event)["args"]);
      conversation.push_back({"  tool", event->value("name", "") + " " + (*event)["args"].dump() + " -> " + output});
      bridge.send({{"t", "tool_result"}, {"id", event->value("id", "")}, {"content", output}});
    } else if (type == "done") {
      done = true;
      break;
    } else if (type == "error") {
      conversation.push_back({"  error", event->value("kind", "") + ": " + event->value("message", "")});
      break;
    }
  }
  if (!answer.empty()) conversation.push_back({"Assistant", answer});
  // The bridge ends by itself after its turn; closing its input ends it in
  // any case.
  bridge.closeInput();
  std::printf("  (bridge exit status %d)\n\n", bridge.exitStatus());
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ai_helper_host BRIDGE [ARGUMENT...]\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> bridgeCommand(argv + 1, argv + argc);

  std::printf("Status of the model:\n");
  {
    Bridge bridge(bridgeCommand);
    bridge.send({{"t", "status"}});
    const auto status = bridge.nextEvent();
    bridge.closeInput();
    std::printf("  (bridge exit status %d)\n\n", bridge.exitStatus());
    if (!status || !status->value("available", false)) {
      std::printf("The model is not available here.\n");
      return 1;
    }
  }

  std::vector<Said> conversation;
  const json history = json::array({{{"role", "user"}, {"text", "Hello!"}},
                                    {{"role", "assistant"}, {"text", "Hello! How can I help?"}}});

  std::printf("A streamed turn with a tool:\n");
  const bool streamed = runTurn(bridgeCommand,
                                {{"t", "start"},
                                 {"instructions", "You are a concise weather assistant."},
                                 {"history", history},
                                 {"prompt", "What is the weather in Lisbon?"},
                                 {"tools", json::array({kLookupTool})}},
                                conversation);

  std::printf("A structured answer (a new bridge: one turn per process):\n");
  const json weatherSchema = {{"type", "object"},
                              {"properties",
                               {{"city", {{"type", "string"}}},
                                {"sky", {{"type", "string"}, {"enum", json::array({"sunny", "cloudy", "rainy"})}}},
                                {"temperature", {{"type", "integer"}}}}},
                              {"required", json::array({"city", "sky", "temperature"})}};
  const bool structured = runTurn(bridgeCommand,
                                  {{"t", "start"},
                                   {"instructions", "You are a concise weather assistant."},
                                   {"prompt", "The weather in Lisbon, as data."},
                                   {"tools", json::array({kLookupTool})},
                                   {"response_schema", weatherSchema}},
                                  conversation);

  std::printf("The conversation:\n");
  for (const json& item : history) {
    std::printf("  %-10s %s\n", item["role"] == "assistant" ? "Assistant:" : "You:",
                item["text"].get<std::string>().c_str());
  }
  for (const Said& said : conversation) std::printf("  %-10s %s\n", (said.who + ":").c_str(), said.text.c_str());
  return streamed && structured ? 0 : 1;
}
