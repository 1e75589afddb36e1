// The tools of the benchmarks' start line (bench::startLine(): 20 tools whose
// schemas nest objects and arrays) as a new process meets them: each schema
// decoded by the platform as the bridge decodes it, and each named with the
// round's number ("name_3"), so that nothing kept for one round's tools (by
// name or by schema object) serves the next. Shared by the figures that time
// the start line's grammar work and its rendering.
// Thread-safety: pure function; the tools are values.
#pragma once

#include "platform/language_model/language_model.h"

namespace bench {

// Throws std::runtime_error when the start line has no tools; throws what
// decoding a schema throws.
platform::lm::Tools startLineTools(platform::lm::LanguageModelPlatform& platform, int round);

}  // namespace bench
