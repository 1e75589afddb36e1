// Fuzz target for the schema builders on any JSON the reader admits:
// normalizeSchema and the node-by-node fallback (reached through
// makeGenerationSchema on a platform whose decoder refuses everything). Both
// run on a 2 MiB stack, so a recursion deeper than the reader's nesting limit
// shows as a stack overflow; normalization must be idempotent, and both routes
// must list an object's properties in the same order.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/language_model/unavailable_device.h"
#include "fuzz/schema_input.h"
#include "quor_ai_helper/generation_schema.h"
#include "quor_ai_helper/json_value.h"
#include "quor_ai_helper/schema_error.h"
#include "quor_ai_helper/schema_keywords.h"
#include "quor_ai_helper/schema_normalization.h"

namespace {

using bridge::JSONValue;
namespace lm = platform::lm;

void require(bool holds) {
  if (!holds) std::abort();
}

// The same small stack the schema unit tests use; a thread kept for the whole
// run, so each input costs a hand-over rather than a thread.
constexpr size_t stackBytes = size_t{2} << 20;

class SmallStackWorker {
 public:
  SmallStackWorker() {
    pthread_attr_t attributes;
    require(pthread_attr_init(&attributes) == 0);
    require(pthread_attr_setstacksize(&attributes, stackBytes) == 0);
    require(pthread_create(&thread_, &attributes, &SmallStackWorker::loop, this) == 0);
    pthread_attr_destroy(&attributes);
  }

  void run(const std::function<void()>& body) {
    pthread_mutex_lock(&mutex_);
    body_ = &body;
    pthread_cond_broadcast(&changed_);
    while (body_ != nullptr) pthread_cond_wait(&changed_, &mutex_);
    pthread_mutex_unlock(&mutex_);
  }

 private:
  static void* loop(void* self) {
    auto& worker = *static_cast<SmallStackWorker*>(self);
    pthread_mutex_lock(&worker.mutex_);
    for (;;) {
      while (worker.body_ == nullptr) pthread_cond_wait(&worker.changed_, &worker.mutex_);
      (*worker.body_)();
      worker.body_ = nullptr;
      pthread_cond_broadcast(&worker.changed_);
    }
  }

  pthread_t thread_{};
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed_ = PTHREAD_COND_INITIALIZER;
  const std::function<void()>* body_ = nullptr;
};

// A platform whose schema decoder refuses every document, so that
// makeGenerationSchema always takes the node-by-node route; it remembers the
// document it was offered.
class RefusingDecoder : public lm::LanguageModelPlatform {
 public:
  lm::OperatingSystemVersion operatingSystemVersion() const override { return device_->operatingSystemVersion(); }
  std::shared_ptr<const lm::SystemLanguageModel> defaultModel() override { return device_->defaultModel(); }
  std::shared_ptr<const lm::SystemLanguageModel> makeModel(lm::UseCase useCase, lm::Guardrails guardrails) override {
    return device_->makeModel(useCase, guardrails);
  }
  lm::GenerationSchema decodeSchema(const std::string& jsonText) override {
    offered = jsonText;
    throw lm::GenerationSchemaError("refused");
  }
  lm::GenerationSchema assembleSchema(const lm::DynamicGenerationSchema& root,
                                      const std::vector<lm::DynamicGenerationSchema>&) override {
    return lm::GenerationSchema(lm::GenerationSchema::Assembled{root});
  }
  std::unique_ptr<lm::LanguageModelSession> makeSession(std::shared_ptr<const lm::SystemLanguageModel> model,
                                                        lm::Tools tools, const lm::Instructions& instructions) override {
    return device_->makeSession(std::move(model), std::move(tools), instructions);
  }

  std::optional<std::string> offered;

 private:
  std::unique_ptr<lm::LanguageModelPlatform> device_ = lm::makeUnavailableDevice();
};

// Whether the normalizer closed this node and wrote its "x-order" (a host's
// own "x-order" elsewhere is left as it came).
bool closedByNormalizer(const JSONValue& normalized) {
  const JSONValue* type = normalized.member(bridge::schemaKeyword::type);
  return (type && type->asString() && *type->asString() == bridge::schemaKeyword::objectType) ||
         normalized.member(bridge::schemaKeyword::properties) != nullptr;
}

// The property that `name` names: the x-order spells a required property as
// "required" does, which may be a canonically equivalent spelling of its key.
const JSONValue& propertyNamed(const JSONValue& properties, const std::string& name) {
  for (const auto& [key, schema] : *properties.asObject()) {
    if (bridge::canonicallyEqual(key, name)) return schema;
  }
  std::abort();
}

// Walks the normalized schema beside the tree the fallback built from the
// same input: wherever the normalizer wrote "x-order" on a node the fallback
// built as an object, the two list the same names in the same order.
void requireSameOrder(const JSONValue& normalized, const lm::DynamicGenerationSchema& built) {
  if (const auto* object = std::get_if<lm::DynamicGenerationSchema::Object>(&built.node())) {
    if (!closedByNormalizer(normalized)) return;
    const JSONValue* order = normalized.member(bridge::schemaKeyword::xOrder);
    require(order && order->asArray());
    const JSONValue::Array& names = *order->asArray();
    require(names.size() == object->properties.size());
    const JSONValue* properties = normalized.member(bridge::schemaKeyword::properties);
    for (size_t i = 0; i < names.size(); ++i) {
      require(*names[i].asString() == object->properties[i].name);
      requireSameOrder(propertyNamed(*properties, object->properties[i].name), object->properties[i].schema);
    }
  } else if (const auto* array = std::get_if<lm::DynamicGenerationSchema::Array>(&built.node())) {
    if (const JSONValue* items = normalized.member(bridge::schemaKeyword::items)) requireSameOrder(*items, *array->items);
  }
}

void checkSchema(const JSONValue& schema, std::string_view titleBytes) {
  // A title is whatever the host named the tool or the answer: any text.
  const std::string title(titleBytes);

  const JSONValue normalized = bridge::normalizeSchema(schema, title);
  require(bridge::normalizeSchema(normalized, title) == normalized);
  // Without a title of its own the root carries the given one.
  if (schema.asObject()) {
    const JSONValue* givenTitle = schema.member(bridge::schemaKeyword::title);
    require(normalized.member(bridge::schemaKeyword::title) != nullptr);
    if (!givenTitle) require(*normalized.member(bridge::schemaKeyword::title) == JSONValue(title));
  } else {
    require(normalized == schema);
  }

  RefusingDecoder platform;
  std::optional<lm::DynamicGenerationSchema> direct;
  bool directRefused = false;
  try {
    direct = bridge::dynamicSchema(title, schema);
  } catch (const bridge::SchemaError&) {
    directRefused = true;
  }
  try {
    const lm::GenerationSchema built = bridge::makeGenerationSchema(platform, title, schema);
    require(!directRefused);
    const auto& assembled = std::get<lm::GenerationSchema::Assembled>(built.source());
    requireSameOrder(normalized, assembled.root);
  } catch (const bridge::SchemaError&) {
    require(directRefused);
  }
  // The decoder was offered exactly the normalized document.
  require(platform.offered.has_value());
  if (std::optional<JSONValue> offered = JSONValue::parse(*platform.offered)) require(*offered == normalized);
}

}  // namespace

// The input: see fuzz/schema_input.h.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SmallStackWorker worker;
  const std::optional<SchemaInput> input = splitSchemaInput(data, size);
  if (!input) return 0;
  const std::string_view title = input->title;
  const std::string_view text = input->text;
  const std::optional<JSONValue> schema = JSONValue::parse(text);
  if (!schema) return 0;
  worker.run([&] { checkSchema(*schema, title); });
  return 0;
}
