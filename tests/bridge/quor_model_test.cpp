// Process tests of quor-model, the tool for installing the on-device model:
// whole standard output and error compared byte for byte, and exit statuses
// as command-line users expect (0 done, 1 no usable model or refused, 2 usage).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/test_model.h"

namespace {

using test_support::ChildProcess;
using test_support::ExitStatus;
using test_support::TestModel;
namespace fs = std::filesystem;

const std::string kTool = QUOR_MODEL_PATH;
// Expected on standard error after the complaint when the status is 2, and alone on standard
// output for --help. A change to the tool's usage text has to be repeated here.
const std::string kUsage =
    "usage: quor-model status\n       quor-model install [--copy] FILE\n       quor-model cache [clear]\n";

// What one run leaves behind. The rows and expectations below fill it by position, so the order
// output, error, status must stay.
struct Outcome {
  std::string output;
  std::string error;
  int status = -1;
  bool operator==(const Outcome&) const = default;
};
// GoogleTest prints both sides of a failed comparison with this, so a mismatch shows as readable
// text.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << "status " << outcome.status << "\nstdout:\n" << outcome.output << "stderr:\n" << outcome.error;
}

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a scratch folder of its own, and run() points the tool's data, system and home
// folders into it, so no test sees a model or cache from another test or from the user's account.
class QuorModel : public ::testing::Test {
 public:
  fs::path installed() const { return root_ / "data" / "quor" / "model.gguf"; }
  // "Hello world": a 640,320-parameter model of 2.4 MiB.
  fs::path writeModel(const std::string& name) const {
    TestModel model;
    model.answer({"Hello", " world"});
    model.write(root_ / name);
    return root_ / name;
  }

  // Runs the tool to its end and collects everything it wrote. The checks inside are EXPECT, not
  // ASSERT, because a fatal assertion returns without a value and this method has to return an
  // Outcome.
  Outcome run(const std::vector<std::string>& arguments) const {
    // XDG_CACHE_HOME is named without a value: states() relies on the tool falling back to .cache
    // under HOME.
    ChildProcess child(kTool, {.arguments = arguments, .standardInput = std::nullopt},
                       {"XDG_DATA_HOME=" + (root_ / "data").string(), "XDG_DATA_DIRS=" + (root_ / "system").string(),
                        "HOME=" + root_.string(), "XDG_CACHE_HOME"});
    child.closeStdin();
    Outcome outcome;
    const auto lines = child.readAllLines(std::chrono::seconds(30));
    EXPECT_TRUE(lines.has_value());
    // The lines come without their newline, so it is put back. Text after the last newline is
    // appended as it is below, so a missing final newline still shows up as a difference.
    for (const std::string& line : lines.value_or(std::vector<std::string>{})) outcome.output += line + "\n";
    outcome.output += child.remainingOutput();
    const auto status = child.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value() && status->exited);
    // Without a status in time this is -1, which matches none of the expected outcomes.
    outcome.status = status ? status->code : -1;
    outcome.error = child.standardError();
    return outcome;
  }

  // The full report for the model from writeModel() while the state cache is empty. The 640,320
  // parameters show as 640.3 K, and the context used is the trained 2048 because that is below the
  // limit of 8192.
  std::string goodStatus() const {
    return "Model file:       " + installed().string() +
           "\n"
           "Architecture:     llama\n"
           "Name:             quor test model\n"
           "Parameters:       640.3 K\n"
           "Size:             2.4 MiB\n"
           "Trained context:  2048 tokens\n"
           "Context used:     2048 tokens (at most 8192)\n"
           "Chat format:      ChatML\n"
           "Tool calls:       yes, described in the system message (<tool_call> convention)\n"
           "Thinking:         no\n"
           "Loads:            yes\n"
           "State cache:      empty (" + states().string() + ")\n";
  }
  fs::path states() const { return root_ / ".cache" / "quor" / "states"; }

  const test_support::ScratchFolder scratch_{"quor-model"};
  // Members are initialised in the order they are declared, so this must stay below scratch_,
  // whose path it takes.
  const fs::path root_ = scratch_.path();
};

TEST_F(QuorModel, StatusDescribesTheInstalledModel) {
  // Having no model is a report, not an error message: it goes to standard output and only the
  // status 1 tells of it. The user's data folder is listed before the system one.
  EXPECT_EQ(run({"status"}), (Outcome{"No model is installed; quor-ai-helper reports \"model_not_ready\".\n"
                                      "Looked for, in this order:\n  " +
                                          installed().string() + "\n  " +
                                          (root_ / "system" / "quor" / "model.gguf").string() +
                                          "\nInstall one with: quor-model install FILE\n"
                                          "State cache:      empty (" + states().string() + ")\n",
                                      "", 1}));

  // The model is put in place by hand, so this test depends on status alone and not on install.
  // copy_file doesn't create folders, hence the line above it.
  fs::create_directories(installed().parent_path());
  fs::copy_file(writeModel("m.gguf"), installed());
  EXPECT_EQ(run({"status"}), (Outcome{goodStatus(), "", 0}));

  // Only the last 4 bytes go, so the header stays readable and the report still gets as far as its
  // "Loads:" line.
  fs::resize_file(installed(), fs::file_size(installed()) - 4);
  const std::string truncated = run({"status"}).output;
  EXPECT_EQ(truncated.substr(truncated.find("Loads:")),
            "Loads:            no: the file is shorter than its weights need (truncated?)\n"
            "State cache:      empty (" + states().string() + ")\n"
            "quor-ai-helper reports \"model_not_ready\".\n");
  EXPECT_EQ(run({"status"}).status, 1);
}

// The state cache's size in status and cache, and cache clear emptying it
// (entries and a temporary file another bridge left) but nothing else.
TEST_F(QuorModel, CacheShowsTheStateCacheAndClearEmptiesIt) {
  // Expected twice: before the states folder has been made by this test, and again after the
  // clear.
  const std::string empty = "State cache:      " + states().string() +
                            "\n"
                            "Size:             empty in 0 entries (at most 2.00 GiB)\n"
                            "It holds the model's memory of the conversations it read, so that a follow-up turn\n"
                            "reads only what is new. Empty it with: quor-model cache clear\n";
  EXPECT_EQ(run({"cache"}), (Outcome{empty, "", 0}));

  fs::create_directories(states());
  // The sizes are chosen to add up: 1536 + 1024 bytes of entries and 512 of the temporary file
  // make 3072, or 3.0 KiB. Without the temporary file it would be 2.5 KiB, so it counts towards
  // the size but not towards the 2 entries.
  std::ofstream(states() / "0011223344556677-00112233445566778899aabbccddeeff.state") << std::string(1536, 'x');
  std::ofstream(states() / "8899aabbccddeeff-00112233445566778899aabbccddeeff.state") << std::string(1024, 'y');
  std::ofstream(states() / ".tmp-1-2-3") << std::string(512, 'z');
  std::ofstream(states() / "notes.txt") << "kept";
  // The first line is an 18-character label, the path and a newline, so the size line must start
  // at the path's length plus 19.
  EXPECT_EQ(run({"cache"}).output.substr(0, 200).find("Size:             3.0 KiB in 2 entries (at most 2.00 GiB)\n"),
            states().string().size() + 19);
  // No model is installed here, yet status still reports the cache, as its last line.
  const std::string status = run({"status"}).output;
  EXPECT_EQ(status.substr(status.find("State cache:")),
            "State cache:      3.0 KiB in 2 entries (" + states().string() + ")\n");

  EXPECT_EQ(run({"cache", "clear"}), (Outcome{"State cache emptied: " + states().string() + "\n", "", 0}));
  EXPECT_EQ(run({"cache"}), (Outcome{empty, "", 0}));
  // A file that is neither an entry nor a temporary one survives the clear, and the cache above
  // still reads as empty with it there.
  EXPECT_TRUE(fs::exists(states() / "notes.txt"));
}

TEST_F(QuorModel, InstallLinksOrCopiesAModelThatLoads) {
  const fs::path model = writeModel("m.gguf");
  // Nothing has made the quor data folder yet, so install has to create it.
  EXPECT_EQ(run({"install", model.string()}),
            (Outcome{"Installed " + installed().string() + ", a link to " + model.string() + "\n", "", 0}));
  EXPECT_TRUE(fs::is_symlink(installed()));
  EXPECT_EQ(fs::read_symlink(installed()), model);
  // The report names the installed path, not the file the link leads to.
  EXPECT_EQ(run({"status"}), (Outcome{goodStatus(), "", 0}));
  EXPECT_EQ(run({"install", model.string()}),
            (Outcome{model.string() + " is already the installed model (" + installed().string() + ")\n", "", 0}));

  // A copy replaces the link; installing the installed file is no change.
  EXPECT_EQ(run({"install", "--copy", model.string()}),
            (Outcome{"Installed " + installed().string() + ", a copy of " + model.string() + "\n", "", 0}));
  // Had the copy been written through the link, this would still be a link, and the source itself
  // would have been overwritten.
  EXPECT_FALSE(fs::is_symlink(installed()));
  EXPECT_EQ(fileBytes(installed()), fileBytes(model));
  EXPECT_EQ(run({"install", installed().string()}).status, 0);
  // Installing the installed file onto itself must neither empty it nor turn it into a link to
  // itself.
  EXPECT_EQ(fileBytes(installed()), fileBytes(model));
  // The folder holds the model and nothing else, so no temporary file was left by the link or the
  // copy.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(installed().parent_path()), fs::directory_iterator()),
            std::vector<fs::path>{installed()});
}

TEST_F(QuorModel, InstallRefusesWhatDoesNotLoadAndLeavesTheModelInPlace) {
  const fs::path model = writeModel("m.gguf");
  // Every row is checked against this link, so the test stops here if it wasn't made.
  ASSERT_EQ(run({"install", model.string()}).status, 0);
  const fs::path truncated = root_ / "truncated.gguf";
  // The copy is what gets cut: the installed link leads to m.gguf, so shortening that file would
  // damage the model in place.
  fs::copy_file(model, truncated);
  fs::resize_file(truncated, fs::file_size(truncated) / 2);
  std::ofstream(root_ / "text.gguf") << "not a model\n";
  struct Row {
    std::string name;
    std::vector<std::string> arguments;
    Outcome outcome;
  };
  // Files that can't be used end with status 1 and one line of complaint; wrong command lines end
  // with 2 and the usage after the complaint. Help is the one row that succeeds.
  const std::vector<Row> rows = {
      {"truncated", {"install", truncated.string()},
       {"", "quor-model: " + truncated.string() +
                " is not a model quor can use: the file is shorter than its weights need (truncated?)\n",
        1}},
      {"not GGUF", {"install", (root_ / "text.gguf").string()},
       {"", "quor-model: " + (root_ / "text.gguf").string() +
                " is not a model quor can use: the file is not a readable GGUF file\n",
        1}},
      {"missing", {"install", (root_ / "none.gguf").string()},
       {"", "quor-model: cannot read " + (root_ / "none.gguf").string() + ": no such file\n", 1}},
      {"a folder", {"install", root_.string()},
       {"", "quor-model: cannot read " + root_.string() + ": not a file\n", 1}},
      {"no command", {}, {"", "quor-model: no command given\n" + kUsage, 2}},
      {"unknown command", {"remove"}, {"", "quor-model: unknown command remove\n" + kUsage, 2}},
      {"install without a file", {"install"}, {"", "quor-model: install takes one FILE\n" + kUsage, 2}},
      {"install with two files", {"install", "a", "b"}, {"", "quor-model: install takes one FILE\n" + kUsage, 2}},
      {"unknown option", {"install", "--link", "a"}, {"", "quor-model: unknown option --link\n" + kUsage, 2}},
      {"status with an argument", {"status", "x"}, {"", "quor-model: status takes no arguments\n" + kUsage, 2}},
      {"cache with another word", {"cache", "empty"}, {"", "quor-model: cache takes nothing or \"clear\"\n" + kUsage, 2}},
      {"cache clear with more", {"cache", "clear", "all"},
       {"", "quor-model: cache takes nothing or \"clear\"\n" + kUsage, 2}},
      {"help", {"--help"}, {kUsage, "", 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run(row.arguments), row.outcome);
    // Checked after every row, so the trace names the one that changed the link. read_symlink
    // throws if the link is gone or has become a regular file, which fails the test as well.
    EXPECT_EQ(fs::read_symlink(installed()), model);
  }
}

}  // namespace
