// Fuzz target for the bridge's command input: the bytes as one line into
// decodeCommand, and as a whole standard input through the command loop on the
// device without a model, line by line and (for one input in eight) through
// the line framing too. Every line must be answered by exactly the events its
// command calls for, one or none, until the turn's closing event, which is
// the last line written.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/language_model/unavailable_device.h"
#include "quor_ai_helper/command_loop.h"
#include "quor_ai_helper/protocol.h"
#include "quor_ai_helper/tool_bridge.h"

namespace {

using bridge::Command;
using bridge::JSONValue;
namespace wire = bridge::wire;

void require(bool holds) {
  if (!holds) std::abort();
}

// An in-memory file: the loop reads its input from one and Output writes to
// another, so neither a pipe's capacity nor a reader thread is involved.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("fuzz", 0)) { require(fd_ >= 0); }
  ~MemoryFile() { close(fd_); }
  int fd() const { return fd_; }

  void reset(std::string_view contents) {
    require(ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0);
    require(write(fd_, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size()));
    require(lseek(fd_, 0, SEEK_SET) == 0);
  }

  std::string contents() const {
    std::string all;
    char buffer[65536];
    for (off_t at = 0;;) {
      const ssize_t got = pread(fd_, buffer, sizeof buffer, at);
      require(got >= 0);
      if (got == 0) return all;
      all.append(buffer, static_cast<size_t>(got));
      at += got;
    }
  }

 private:
  int fd_;
};

std::string eventLine(JSONValue::Object event) {
  std::optional<std::string> encoded = JSONValue(std::move(event)).encodedData();
  require(encoded.has_value());
  return *encoded + "\n";
}

std::string errorLine(std::string_view kind, std::string_view message) {
  return eventLine({{std::string(wire::t), JSONValue(wire::errorEvent)},
                    {std::string(wire::kind), JSONValue(kind)},
                    {std::string(wire::message), JSONValue(message)}});
}

struct Fixture {
  std::unique_ptr<platform::lm::LanguageModelPlatform> device = platform::lm::makeUnavailableDevice();
  MemoryFile input;
  MemoryFile output;
  std::string statusLine;  // what a status command writes on this device
  std::string turnError;   // what the one turn writes unless cancelled first
  std::string doneLine = eventLine({{std::string(wire::t), JSONValue(wire::doneEvent)}});

  Fixture() {
    output.reset("");
    bridge::Output writer(output.fd());
    bridge::sendStatus(writer, *device);
    statusLine = output.contents();
    const platform::lm::Availability availability = device->defaultModel()->availability();
    require(!availability.isAvailable);
    turnError = errorLine(bridge::errorKind::unavailable,
                          *bridge::availabilityFields(*device->defaultModel()).reason);
  }
};

// The lines of a stream as the framing defines them, found independently of
// forEachLine: split at LF, one CR before it dropped, empty lines skipped.
std::vector<std::string_view> expectedLines(std::string_view stream) {
  std::vector<std::string_view> lines;
  while (!stream.empty()) {
    const size_t end = stream.find('\n');
    std::string_view line = stream.substr(0, end);
    stream.remove_prefix(end == std::string_view::npos ? stream.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// The decoder accepts exactly the JSON objects whose "t" is a string; what it
// keeps of "t" is that string.
void checkOneLine(std::string_view line) {
  const std::optional<Command> command = bridge::decodeCommand(line);
  if (!command) return;
  const std::optional<JSONValue> parsed = JSONValue::parse(line);
  require(parsed && parsed->asObject());
  const JSONValue* t = parsed->member(wire::t);
  require(t && t->asString() && *t->asString() == command->t);
}

// Feeds the stream to `loop`: through readCommands, the program's own path,
// or line by line as the framing is defined here.
enum class Feed { framing, lines };

void checkStream(Fixture& fixture, std::string_view stream, Feed feed) {
  // The events of the loop itself, in order; the turn's one event may come at
  // any point after its start line, so it is counted apart. It closes the
  // output: the loop's events after it are not written, but every event of a
  // line before the start is.
  std::string expected;
  std::string expectedBeforeStart;
  bool turnStarted = false;
  for (std::string_view line : expectedLines(stream)) {
    if (!turnStarted) expectedBeforeStart = expected;
    const std::optional<Command> command = bridge::decodeCommand(line);
    if (!command) {
      expected += errorLine(bridge::errorKind::invalidRequest, wire::invalidCommandLine);
    } else if (command->t == wire::statusCommand) {
      expected += fixture.statusLine;
    } else if (command->t == wire::startCommand) {
      if (turnStarted) expected += errorLine(bridge::errorKind::concurrentRequests, wire::turnAlreadyRunning);
      turnStarted = true;
    } else if (command->t != wire::toolResultCommand && command->t != wire::cancelCommand) {
      expected += errorLine(bridge::errorKind::invalidRequest, std::string(wire::unknownCommandPrefix) + command->t);
    }
  }

  fixture.output.reset("");
  {
    bridge::Output output(fixture.output.fd());
    bridge::ToolBridge tools(output);
    bridge::CommandLoop loop(output, tools, *fixture.device, [] {});
    if (feed == Feed::framing) {
      fixture.input.reset(stream);
      loop.readCommands(fixture.input.fd());
    } else {
      for (std::string_view line : expectedLines(stream)) loop.handleLine(line);
    }
  }  // the loop joins its turn here, so every event is written

  std::string written = fixture.output.contents();
  size_t turnEvents = 0;
  std::string loopEvents;
  for (std::string_view rest = written; !rest.empty();) {
    const size_t end = rest.find('\n');
    require(end != std::string_view::npos);  // every event is a whole line
    const std::string_view line = rest.substr(0, end + 1);
    rest.remove_prefix(end + 1);
    if (line == fixture.turnError || line == fixture.doneLine) {
      ++turnEvents;
      require(rest.empty());  // nothing follows the closing event
    } else {
      loopEvents += line;
    }
  }
  require(turnEvents == (turnStarted ? 1 : 0));
  if (!turnStarted) {
    require(loopEvents == expected);
  } else {
    require(loopEvents.starts_with(expectedBeforeStart));
    require(std::string_view(expected).starts_with(loopEvents));
  }
}

}  // namespace

// Whether this input also goes through the framing. forEachLine takes a fresh
// zero-filled 1 MiB buffer per call, which under ASan costs some 10 ms of page
// faults here, a hundred times the rest; a hash of the bytes picks one input
// in eight, so the choice is the same whenever an input is replayed.
bool throughFraming(std::string_view bytes) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (char c : bytes) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash % 8 == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkOneLine(bytes);
  checkStream(fixture, bytes, throughFraming(bytes) ? Feed::framing : Feed::lines);
  return 0;
}
