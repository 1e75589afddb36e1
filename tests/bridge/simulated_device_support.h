// Helpers for the simulated device's tests: a device made from an inline
// scenario whose transcript lines are kept in memory, a scripted Tool, and a
// reading of any platform error as its class, case and text.
// Thread-safety: read the captured lines only once the device is idle.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/language_model/language_model.h"
#include "platform/language_model/simulated/scenario.h"
#include "platform/language_model/simulated/simulated_device.h"
#include "platform/language_model/simulated/transcript.h"

namespace simulated_test {

namespace lm = platform::lm;

// A device on `scenarioJSON` and the transcript lines it writes, each without
// its line feed (the sink checks that every line ends with exactly one).
struct RecordedDevice {
  explicit RecordedDevice(std::string_view scenarioJSON)
      : lines(std::make_shared<std::vector<std::string>>()),
        device(lm::simulated::makeSimulatedDevice(
            lm::simulated::parseScenario(scenarioJSON),
            std::make_shared<lm::simulated::Transcript>([lines = lines](std::string_view line) {
              const bool oneLine = !line.empty() && line.back() == '\n' &&
                                   line.find('\n') == line.size() - 1;
              lines->push_back(oneLine ? std::string(line.substr(0, line.size() - 1))
                                       : "malformed line: " + std::string(line));
            }))) {}

  std::shared_ptr<std::vector<std::string>> lines;
  std::unique_ptr<lm::LanguageModelPlatform> device;
};

// A tool that answers every call with `output` and remembers the arguments.
class ScriptedTool final : public lm::Tool {
 public:
  ScriptedTool(std::string name, std::string description, lm::GenerationSchema parameters, std::string output)
      : name_(std::move(name)),
        description_(std::move(description)),
        parameters_(std::move(parameters)),
        output_(std::move(output)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  lm::GenerationSchema parameters() const override { return parameters_; }
  std::string call(const lm::GeneratedContent& arguments) override {
    std::lock_guard guard(mutex_);
    receivedArguments_.push_back(arguments.jsonString);
    if (onCall) onCall();
    return output_;
  }

  std::vector<std::string> receivedArguments() const {
    std::lock_guard guard(mutex_);
    return receivedArguments_;
  }

  // Runs inside call(), before the output goes back to the model.
  std::function<void()> onCall;

 private:
  std::string name_;
  std::string description_;
  lm::GenerationSchema parameters_;
  std::string output_;
  mutable std::mutex mutex_;
  std::vector<std::string> receivedArguments_;
};

inline lm::GenerationSchema jsonSchema(std::string text) {
  return lm::GenerationSchema(lm::GenerationSchema::DecodedFromJSON{std::move(text)});
}

// What a caught platform error is: its class, its case (-1 for classes
// without cases) and its description.
struct CaughtError {
  std::string type;
  int errorCase = -1;
  std::string description;
  bool operator==(const CaughtError&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const CaughtError& error) {
  return out << error.type << "(" << error.errorCase << ", \"" << error.description << "\")";
}

// Runs `action` and reads what it throws; type "none" when it returns.
inline CaughtError caughtError(const std::function<void()>& action) {
  try {
    action();
  } catch (const lm::GenerationError& error) {
    return {"GenerationError", static_cast<int>(error.errorCase), error.description()};
  } catch (const lm::LanguageModelError& error) {
    return {"LanguageModelError", static_cast<int>(error.errorCase), error.description()};
  } catch (const lm::SystemLanguageModelError& error) {
    return {"SystemLanguageModelError", -1, error.description()};
  } catch (const lm::LanguageModelSessionError& error) {
    return {"LanguageModelSessionError", -1, error.description()};
  } catch (const lm::ParsingError& error) {
    return {"ParsingError", -1, error.description()};
  } catch (const lm::GenerationSchemaError& error) {
    return {"GenerationSchemaError", -1, error.description()};
  } catch (const lm::ToolCallError& error) {
    return {"ToolCallError", -1, error.description()};
  } catch (const lm::CancellationError& error) {
    return {"CancellationError", -1, error.description()};
  } catch (const lm::OtherError& error) {
    return {"OtherError", -1, error.description()};
  } catch (const std::exception& error) {
    return {"std::exception", -1, error.what()};
  }
  return {"none", -1, ""};
}

}  // namespace simulated_test
