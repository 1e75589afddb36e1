// quor-ai-helper: the language-model bridge the host application starts. It
// runs on this machine's on-device model: a GGUF model file installed in the
// user's or the system's data folder, run by llama.cpp. Without one, status
// reports the model not ready and every turn ends at its availability check.
#include "platform/language_model/llama/llama_device.h"
#include "quor_ai_helper/command_loop.h"

int main() { bridge::runHelper(*platform::lm::llama::makeLlamaDevice()); }
