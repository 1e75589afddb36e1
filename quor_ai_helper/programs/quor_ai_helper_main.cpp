// quor-ai-helper: the language-model bridge the host application starts. It
// runs on this machine's language-model platform, which has no on-device
// model, so every turn ends at its availability check.
#include "platform/language_model/unavailable_device.h"
#include "quor_ai_helper/command_loop.h"

int main() { bridge::runHelper(*platform::lm::makeUnavailableDevice()); }
