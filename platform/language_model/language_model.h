// The on-device language-model framework as the bridge sees it: one narrow
// interface that the bridge's core calls and that a backend implements (the
// simulated device for tests and rehearsals, a "no model here" device for the
// shipped program). The core never names a backend; only an entry point does.
//
// Thread-safety: a LanguageModelPlatform and the models it makes may be used
// from several threads at once. A LanguageModelSession belongs to the one turn
// that opened it. Tools are called on the session's thread while it generates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::lm {

// ---- Operating system ------------------------------------------------------

struct OperatingSystemVersion {
  int major = 0;
  int minor = 0;
  bool atLeast(int wantedMajor, int wantedMinor) const {
    return major != wantedMajor ? major > wantedMajor : minor >= wantedMinor;
  }
};

// ---- Errors ----------------------------------------------------------------
// Every failure of the framework is one of these types. The description is the
// error's own text form, the one the bridge reports to the host.

class PlatformError : public std::runtime_error {
 public:
  explicit PlatformError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

// LanguageModelSession.GenerationError
class GenerationError : public PlatformError {
 public:
  enum class Case {
    exceededContextWindowSize,
    assetsUnavailable,
    guardrailViolation,
    refusal,
    unsupportedGuide,
    unsupportedLanguageOrLocale,
    decodingFailure,
    rateLimited,
    concurrentRequests,
    unknown,  // a case this bridge does not know
  };
  GenerationError(Case errorCase, const std::string& description)
      : PlatformError(description), errorCase(errorCase) {}
  Case errorCase;
};

// LanguageModelError (from 27.0)
class LanguageModelError : public PlatformError {
 public:
  enum class Case {
    contextSizeExceeded,
    rateLimited,
    guardrailViolation,
    refusal,
    unsupportedCapability,
    unsupportedTranscriptContent,
    unsupportedGenerationGuide,
    unsupportedLanguageOrLocale,
    timeout,
    unknown,
  };
  LanguageModelError(Case errorCase, const std::string& description)
      : PlatformError(description), errorCase(errorCase) {}
  Case errorCase;
};

// SystemLanguageModel.Error (from 27.0)
class SystemLanguageModelError : public PlatformError {
  using PlatformError::PlatformError;
};
// LanguageModelSession.Error (from 27.0)
class LanguageModelSessionError : public PlatformError {
  using PlatformError::PlatformError;
};
// GeneratedContent.ParsingError (from 27.0)
class ParsingError : public PlatformError {
  using PlatformError::PlatformError;
};
// GenerationSchema.SchemaError
class GenerationSchemaError : public PlatformError {
  using PlatformError::PlatformError;
};
// LanguageModelSession.ToolCallError
class ToolCallError : public PlatformError {
  using PlatformError::PlatformError;
};
// The task-cancellation error: thrown once the turn's stop token is set.
class CancellationError : public PlatformError {
  using PlatformError::PlatformError;
};
// Any other error the framework or the system may raise.
class OtherError : public PlatformError {
  using PlatformError::PlatformError;
};

// ---- Availability ----------------------------------------------------------

enum class UnavailableReason { deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, other };

struct Availability {
  bool isAvailable = false;
  UnavailableReason reason = UnavailableReason::other;  // meaningful only when unavailable
};

// ---- Generation schemas ----------------------------------------------------

enum class ValueType { string, integer, double_, boolean };

struct GenerationGuide {
  enum class Kind { minimum, maximum };
  Kind kind;
  int64_t value;
};

// A node of a schema assembled piece by piece. A value type; children are
// shared immutably, so copies are cheap.
class DynamicGenerationSchema {
 public:
  struct Property;
  struct Object {
    std::string name;
    std::optional<std::string> description;
    std::vector<Property> properties;
  };
  struct AnyOf {
    std::string name;
    std::optional<std::string> description;
    std::vector<std::string> choices;
  };
  struct Value {
    ValueType type;
    std::vector<GenerationGuide> guides;
  };
  struct Array {
    std::shared_ptr<const DynamicGenerationSchema> items;
    std::optional<int64_t> minimumElements;
    std::optional<int64_t> maximumElements;
  };
  using Node = std::variant<Object, AnyOf, Value, Array>;

  static DynamicGenerationSchema object(std::string name, std::optional<std::string> description,
                                        std::vector<Property> properties);
  // Defined below Property: building a Node needs Object, and so Property, complete.
  static DynamicGenerationSchema anyOf(std::string name, std::optional<std::string> description,
                                       std::vector<std::string> choices);
  static DynamicGenerationSchema value(ValueType type, std::vector<GenerationGuide> guides = {});
  static DynamicGenerationSchema arrayOf(DynamicGenerationSchema items, std::optional<int64_t> minimumElements,
                                         std::optional<int64_t> maximumElements);

  const Node& node() const { return *node_; }

 private:
  explicit DynamicGenerationSchema(Node node) : node_(std::make_shared<const Node>(std::move(node))) {}
  std::shared_ptr<const Node> node_;
};

struct DynamicGenerationSchema::Property {
  std::string name;
  std::optional<std::string> description;
  DynamicGenerationSchema schema;
  bool isOptional;
};

inline DynamicGenerationSchema DynamicGenerationSchema::object(std::string name,
                                                               std::optional<std::string> description,
                                                               std::vector<Property> properties) {
  return DynamicGenerationSchema(Object{std::move(name), std::move(description), std::move(properties)});
}

inline DynamicGenerationSchema DynamicGenerationSchema::anyOf(std::string name, std::optional<std::string> description,
                                                              std::vector<std::string> choices) {
  return DynamicGenerationSchema(AnyOf{std::move(name), std::move(description), std::move(choices)});
}

inline DynamicGenerationSchema DynamicGenerationSchema::value(ValueType type, std::vector<GenerationGuide> guides) {
  return DynamicGenerationSchema(Value{type, std::move(guides)});
}

inline DynamicGenerationSchema DynamicGenerationSchema::arrayOf(DynamicGenerationSchema items,
                                                                std::optional<int64_t> minimumElements,
                                                                std::optional<int64_t> maximumElements) {
  return DynamicGenerationSchema(Array{std::make_shared<const DynamicGenerationSchema>(std::move(items)),
                                       minimumElements, maximumElements});
}

// A schema the framework accepted, either decoded from JSON text or assembled
// from nodes. Only a LanguageModelPlatform makes one.
class GenerationSchema {
 public:
  struct DecodedFromJSON {
    std::string text;
  };
  struct Assembled {
    DynamicGenerationSchema root;
  };
  using Source = std::variant<DecodedFromJSON, Assembled>;

  // What the platform that decoded or assembled a schema made of it for the
  // answers to it (a type of that platform's own), kept with the schema so
  // that it is made once however often the schema is used. Immutable.
  struct Prepared {
    virtual ~Prepared() = default;
  };

  explicit GenerationSchema(Source source, std::shared_ptr<const Prepared> prepared = nullptr)
      : source_(std::move(source)), prepared_(std::move(prepared)) {}
  const Source& source() const { return source_; }
  // None when the schema was not made by a platform that prepares them.
  const Prepared* prepared() const { return prepared_.get(); }

 private:
  Source source_;
  std::shared_ptr<const Prepared> prepared_;
};

// ---- Prompts, options, content ----------------------------------------------

struct Instructions {
  Instructions() = default;
  explicit Instructions(std::string text, std::string continuedWith = {})
      : text(std::move(text)), continuedWith(std::move(continuedWith)) {}

  std::string text;
  // Where the conversation so far ends: the text the next turn's
  // instructions add right after these (they extend them), so that a
  // platform can keep what the next turn shares. Empty when unknown.
  std::string continuedWith;
};
struct Prompt {
  std::string text;
};

// The framework's generated content; the bridge reads only its JSON text.
struct GeneratedContent {
  std::string jsonString;
};

// GenerationOptions. From 27.0 the framework builds them with its samplingMode
// initializer, before that with its sampling initializer; the values are the
// same. The bridge never sets a sampling mode or a temperature.
struct GenerationOptions {
  enum class Initializer { samplingMode, sampling };
  Initializer initializer = Initializer::samplingMode;
  std::optional<double> temperature;
  std::optional<int64_t> maximumResponseTokens;

  static GenerationOptions withSamplingMode(std::optional<double> temperature = std::nullopt,
                                            std::optional<int64_t> maximumResponseTokens = std::nullopt) {
    return {Initializer::samplingMode, temperature, maximumResponseTokens};
  }
  static GenerationOptions withSampling(std::optional<double> temperature = std::nullopt,
                                        std::optional<int64_t> maximumResponseTokens = std::nullopt) {
    return {Initializer::sampling, temperature, maximumResponseTokens};
  }
};

// ---- Tools -----------------------------------------------------------------

// The framework's Tool role: the framework calls `call` mid-generation, on the
// session's thread, and waits for the text it returns.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  virtual GenerationSchema parameters() const = 0;
  virtual std::string call(const GeneratedContent& arguments) = 0;
};

using Tools = std::vector<std::shared_ptr<Tool>>;

// ---- Models and sessions ---------------------------------------------------

enum class UseCase { general };
enum class Guardrails { permissiveContentTransformations };

class SystemLanguageModel {
 public:
  virtual ~SystemLanguageModel() = default;
  virtual Availability availability() const = 0;
  // REQUIRES: the operating system is at least 26.4.
  virtual int64_t contextSize() const = 0;
  // REQUIRES: the operating system is at least 26.4. Throws a PlatformError.
  virtual int64_t tokenCount(const Instructions& instructions) const = 0;
  virtual int64_t tokenCount(const Prompt& prompt) const = 0;
  virtual int64_t tokenCount(const Tools& tools) const = 0;
};

class LanguageModelSession {
 public:
  virtual ~LanguageModelSession() = default;
  // Streams the answer: `onSnapshot` receives each snapshot's content, the
  // whole text so far, in order. Returns when the stream ends; throws a
  // PlatformError on failure (a CancellationError once `stop` is requested).
  virtual void streamResponse(const Prompt& prompt, const GenerationOptions& options, std::stop_token stop,
                              const std::function<void(const std::string& snapshot)>& onSnapshot) = 0;
  // Asks for one structured answer of `schema`. Throws a PlatformError.
  virtual GeneratedContent respond(const Prompt& prompt, const GenerationSchema& schema, bool includeSchemaInPrompt,
                                   const GenerationOptions& options, std::stop_token stop) = 0;
};

class LanguageModelPlatform {
 public:
  virtual ~LanguageModelPlatform() = default;
  virtual OperatingSystemVersion operatingSystemVersion() const = 0;
  // SystemLanguageModel.default
  virtual std::shared_ptr<const SystemLanguageModel> defaultModel() = 0;
  // SystemLanguageModel(useCase:guardrails:)
  virtual std::shared_ptr<const SystemLanguageModel> makeModel(UseCase useCase, Guardrails guardrails) = 0;
  // GenerationSchema decoded from JSON text; throws a PlatformError when refused.
  virtual GenerationSchema decodeSchema(const std::string& jsonText) = 0;
  // GenerationSchema(root:dependencies:); throws a PlatformError when refused.
  virtual GenerationSchema assembleSchema(const DynamicGenerationSchema& root,
                                          const std::vector<DynamicGenerationSchema>& dependencies) = 0;
  // LanguageModelSession(model:tools:instructions:)
  virtual std::unique_ptr<LanguageModelSession> makeSession(std::shared_ptr<const SystemLanguageModel> model,
                                                            Tools tools, const Instructions& instructions) = 0;
};

}  // namespace platform::lm
