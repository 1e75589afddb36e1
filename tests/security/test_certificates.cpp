/*
 * Builds a small certificate tree by running the openssl tool, each step leaving its key, request
 * or certificate in one directory for the next. The order matters: an issuer's certificate and key
 * must exist before anything is issued from it. The fingerprint and the requirement text are
 * worked out afterwards from the finished certificate files.
 */
#include "tests/security/test_certificates.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "tests/security/child_process.h"

namespace platform::security::testing {

namespace {

void openssl(std::vector<std::string> arguments) {
  // With the program name put in front, arguments[1] is the subcommand, such as "req", which the
  // error names; callers must pass at least that.
  arguments.insert(arguments.begin(), "openssl");
  const ProcessResult result = run(arguments);
  if (result.exitStatus != 0) throw std::runtime_error("openssl " + arguments[1] + " failed: " + result.err);
}

}  // namespace

TestCertificates::TestCertificates() {
  const std::string authority = directory_ + "/authority.ext";
  std::ofstream(authority) << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
  auto request = [&](const std::string& name, const std::vector<std::string>& keyType) {
    std::vector<std::string> arguments = {"req", "-new", "-nodes", "-subj", "/O=Quor Tests/CN=" + name};
    arguments.insert(arguments.end(), keyType.begin(), keyType.end());
    arguments.insert(arguments.end(), {"-keyout", key(name), "-out", directory_ + "/" + name + ".csr"});
    openssl(arguments);
  };
  // Signs the request file that `request` left under the same name. Only an authority gets the
  // extension file; without CA:TRUE the intermediate could not vouch for "chained".
  auto issue = [&](const std::string& name, const std::string& issuer, int serial, bool isAuthority) {
    std::vector<std::string> arguments = {"x509", "-req", "-in", directory_ + "/" + name + ".csr", "-CA",
                                          certificate(issuer), "-CAkey", key(issuer), "-set_serial",
                                          std::to_string(serial), "-days", "2", "-out", certificate(name)};
    if (isAuthority) arguments.insert(arguments.end(), {"-extfile", authority});
    openssl(arguments);
  };
  std::vector<std::string> root = {"req", "-x509", "-nodes", "-days", "2", "-subj", "/O=Quor Tests/CN=root",
                                   "-addext", "basicConstraints=critical,CA:TRUE", "-keyout", key("root"), "-out",
                                   certificate("root")};
  // Index 3 falls just after "-nodes"; one place later would part "-days" from its "2".
  root.insert(root.begin() + 3, ec.begin(), ec.end());
  openssl(root);
  request("intermediate", ec);
  issue("intermediate", "root", 2, true);
  request("signer", ec);
  issue("signer", "root", 3, false);
  request("other", ec);
  issue("other", "root", 4, false);
  request("rsa", {"-newkey", "rsa:2048"});
  issue("rsa", "root", 5, false);
  request("chained", ec);
  issue("chained", "intermediate", 6, false);
}

std::string TestCertificates::fingerprint(const std::string& name) const {
  const ProcessResult result = run({"openssl", "x509", "-noout", "-fingerprint", "-sha1", "-in", certificate(name)});
  // The text before '=' has hex digits of its own, such as the 1 in "SHA1", so only what follows
  // is kept: "=DA:39" gives "da39".
  const size_t equals = result.out.find('=');
  if (result.exitStatus != 0 || equals == std::string::npos) throw std::runtime_error("openssl fingerprint");
  std::string hex;
  for (char c : result.out.substr(equals + 1)) {
    // Drops the colons and the line end. The casts matter because these functions are undefined
    // for negative char values.
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex;
}

std::string TestCertificates::requirement(const std::string& name) const {
  return "certificate leaf = H\"" + fingerprint(name) + "\"";
}

}  // namespace platform::security::testing
