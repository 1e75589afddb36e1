// quor-ai-helper-sim SCENARIO [TRANSCRIPT]: the bridge running on the
// simulated language-model device. Unlike the product it may speak: a
// scenario or transcript it cannot use ends it with status 2 and one line on
// standard error naming the fault.
#include <unistd.h>

#include <csignal>
#include <string>
#include <system_error>

#include "platform/language_model/simulated/scenario.h"
#include "platform/language_model/simulated/simulated_device.h"
#include "platform/language_model/simulated/transcript.h"
#include "quor_ai_helper/command_loop.h"

namespace {

constexpr int kUnusableArguments = 2;

[[noreturn]] void refuse(const std::string& fault) {
  const std::string line = "quor-ai-helper-sim: " + fault + "\n";
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(kUnusableArguments);
}

}  // namespace

int main(int argc, char** argv) {
  // Like the product: a host that closes its end must not kill the bridge.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2 || argc > 3) refuse("usage: quor-ai-helper-sim SCENARIO [TRANSCRIPT]");

  using namespace platform::lm::simulated;
  Scenario scenario;
  try {
    scenario = loadScenario(argv[1]);
  } catch (const ScenarioError& fault) {
    refuse(fault.what());
  }
  std::shared_ptr<Transcript> transcript;
  try {
    transcript = argc == 3 ? Transcript::appendingTo(argv[2]) : Transcript::discarding();
  } catch (const std::system_error& fault) {
    refuse(fault.what());
  }
  auto device = makeSimulatedDevice(std::move(scenario), std::move(transcript));
  bridge::runHelper(*device);
}
