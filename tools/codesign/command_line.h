// The command line of quor-codesign: sign, verify or display, with options.
// Used by its main. Thread-safety: pure function.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quor::codesign {

struct SignCommand {
  std::string file;
  std::string identifier;
  bool adhoc = false;
  std::string certificatePath;  // empty when ad hoc
  std::string keyPath;
  std::optional<std::string> chainPath;
  std::optional<std::string> teamIdentifier;
};

struct VerifyCommand {
  std::string file;
  std::optional<std::string> requirement;
};

struct DisplayCommand {
  std::string file;
};

struct UsageError {
  std::string message;
};

using Command = std::variant<SignCommand, VerifyCommand, DisplayCommand, UsageError>;

// `arguments` excludes the program name.
Command parseCommandLine(const std::vector<std::string>& arguments);

inline constexpr const char* kUsage =
    "usage: quor-codesign sign --identifier ID (--cert CERT.pem --key KEY.pem [--chain MORE.pem] [--team-id TEAM]"
    " | --adhoc) FILE | verify FILE [--requirement TEXT] | display FILE";

}  // namespace quor::codesign
