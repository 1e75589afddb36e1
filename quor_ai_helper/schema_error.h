// SchemaError: the generation schema builder's own failure, raised when a
// node it must read is not a JSON object. The turn reports it as
// "unsupported_schema" with its text form as the message.
// Thread-safety: an immutable value.
#pragma once

#include <exception>
#include <string>

namespace bridge {

class SchemaError : public std::exception {
 public:
  enum class Case { invalid };

  static SchemaError invalid(std::string message) { return SchemaError(Case::invalid, std::move(message)); }
  // The message of a node named `name` that is not an object.
  static SchemaError notAnObject(const std::string& name);

  Case errorCase() const { return errorCase_; }
  const std::string& message() const { return message_; }
  // The case name and the quoted message, as in invalid("schema for a is not
  // an object"); a quote or backslash in the message gets a backslash, a
  // newline, carriage return or tab becomes \n, \r or \t.
  const std::string& textForm() const { return textForm_; }
  const char* what() const noexcept override { return textForm_.c_str(); }

 private:
  SchemaError(Case errorCase, std::string message);
  Case errorCase_;
  std::string message_;
  std::string textForm_;
};

}  // namespace bridge
