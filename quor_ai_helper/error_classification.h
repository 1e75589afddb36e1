// classify and errorMessage: what an error event says about a failed turn,
// its kind and its message. Used by the turn runner's error path.
// Thread-safety: pure functions; call from any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/language_model/language_model.h"

namespace bridge {

// The kind (errorKind) of any error; never fails, "generation_failed" being
// the fallback (also for a null pointer). The framework's newer error types
// count only from 27.0, as an older framework does not have them.
std::string_view classify(const std::exception_ptr& error, platform::lm::OperatingSystemVersion system);

// The error's own text form: a ContextBudgetError's description, a
// SchemaError's text form, a platform error's description, any other
// exception's what(), and a fixed text for a thrown non-exception or null.
std::string errorMessage(const std::exception_ptr& error);

}  // namespace bridge
