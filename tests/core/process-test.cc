/*
 * Tests for launching child processes: merged output and exit codes, arguments passed without a
 * shell, environment overlays and working folder, standard input, output read before the child
 * ends, signal endings, and launch failures.
 */
#include "core/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <system_error>

#include "tests/support/test-support.h"

namespace kelvarn {
namespace {

using namespace std::chrono_literals;

// Standard output and standard error come back as one stream, in the order the child wrote them.
TEST(ChildProcess, JoinsOutputAndErrorInWriteOrderAndReportsExitCode) {
  auto r = run_capture({"/bin/sh", "-c", "echo one; echo two >&2; echo three; exit 7"});
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
  EXPECT_EQ(r.status, 7);
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  // Shell metacharacters in an argument are just text.
  auto r = run_capture({"printf", "%s|", "a b", "$(echo x)", "; rm -rf /", "*"});
  // printf repeats its format for each argument, so each argument is followed by '|' exactly as
  // given.
  EXPECT_EQ(r.output, "a b|$(echo x)|; rm -rf /|*|");
  EXPECT_EQ(r.status, 0);
}

TEST(ChildProcess, EnvironmentOverlaySetsAndRemovesAndWorkingFolderApplies) {
  ::setenv("KELVARN_TEST_REMOVE_ME", "present", 1);
  testing::TempDir dir("cwd");
  ChildOptions o;
  o.env["KELVARN_TEST_SET"] = "hello";
  // A nullopt value removes the variable from the child's environment; ${VAR-unset} prints "unset"
  // only when the variable is absent, not when it is empty.
  o.env["KELVARN_TEST_REMOVE_ME"] = std::nullopt;
  o.cwd = dir.path();
  auto r = run_capture({"/bin/sh", "-c", "echo \"$KELVARN_TEST_SET:${KELVARN_TEST_REMOVE_ME-unset}\"; pwd -P"}, o);
  // The folder is made canonical because `pwd -P` resolves symbolic links in the temporary path.
  EXPECT_EQ(r.output, "hello:unset\n" + std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ChildProcess, StandardInputIsNullDeviceUnlessAPipeIsAsked) {
  // With the null device as input, cat ends at once and the script goes on to "end".
  auto null_in = run_capture({"/bin/sh", "-c", "cat; echo end"});
  EXPECT_EQ(null_in.output, "end\n");

  ChildOptions o;
  o.stdin_pipe = true;
  ChildProcess child({"/bin/sh", "-c", "read line; echo got:$line"}, o);
  ASSERT_TRUE(child.write_input("answer\n"));
  std::string out;
  while (auto chunk = child.read_some()) out += *chunk;
  EXPECT_EQ(out, "got:answer\n");
  EXPECT_EQ(child.wait(), 0);
}

// The prompt has no newline and the child keeps running, so this checks that partial output is
// handed over while the child is still alive.
TEST(ChildProcess, OutputArrivesBeforeTheChildEnds) {
  ChildProcess child({"/bin/sh", "-c", "printf 'Password: '; sleep 5"});
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 3s;
  while (seen.find("Password: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto chunk = child.read_some(200ms);
    // While the child runs, a 200 ms read that times out must still return a value, not the
    // end-of-output result.
    ASSERT_TRUE(chunk.has_value());
    seen += *chunk;
  }
  EXPECT_EQ(seen, "Password: ");
  EXPECT_FALSE(child.poll().has_value());
  child.terminate();
  EXPECT_EQ(child.wait(), -SIGTERM);
}

// The output is read to its end before waiting; a death by signal N is reported as -N.
TEST(ChildProcess, SignalEndsAreMinusTheSignalNumber) {
  ChildProcess child({"/bin/sh", "-c", "kill -KILL $$"});
  while (child.read_some()) {
  }
  EXPECT_EQ(child.wait(), -SIGKILL);
}

TEST(ChildProcess, MissingProgramThrows) {
  // Both a program that does not exist and an empty argument list must throw from the constructor.
  EXPECT_THROW(ChildProcess({"/nonexistent/program"}), std::system_error);
  EXPECT_THROW(ChildProcess(std::vector<std::string>{}), std::system_error);
}

}  // namespace
}  // namespace kelvarn
