// Tests of the thread count: physical cores within the CPU affinity, the
// tuner's choice on a simulated two-core machine, idle and busy, against the
// better of the fixed choices, and the processor time of the decoding threads
// alone while other threads of the process work.
#include "platform/language_model/llama/thread_tuning.h"
#include "tests/support/scratch_folder.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::lm::llama::physicalCores;
using platform::lm::llama::physicalCoresAvailable;
using platform::lm::llama::DecodingClock;
using platform::lm::llama::ThreadTuner;
using namespace std::chrono_literals;

std::chrono::nanoseconds cpuTime(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Keeps the calling thread busy for `time` of its own processor time.
void spinFor(std::chrono::nanoseconds time) {
  const auto start = cpuTime(CLOCK_THREAD_CPUTIME_ID);
  while (cpuTime(CLOCK_THREAD_CPUTIME_ID) - start < time) {
  }
}

TEST(ThreadTuning, CountsPhysicalCoresAmongTheAllowedCpus) {
  // Four cores of two hardware threads each: CPUs n and n + 4 share a core.
  const test_support::ScratchFolder scratch("quor-cpu-topology");
  const fs::path& folder = scratch.path();
  for (int cpu = 0; cpu < 8; ++cpu) {
    fs::create_directories(folder / ("cpu" + std::to_string(cpu)) / "topology");
    std::ofstream(folder / ("cpu" + std::to_string(cpu)) / "topology" / "thread_siblings_list")
        << cpu % 4 << "," << cpu % 4 + 4 << "\n";
  }
  struct Row {
    std::vector<int> allowed;
    int cores;
  };
  const std::vector<Row> rows = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, 4},
      {{0, 4}, 1},        // both threads of one core
      {{0, 1}, 2},        // one thread of each of two cores
      {{2, 3, 6}, 2},
      {{8, 9}, 2},        // no topology known: a core each
      {{}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.allowed));
    EXPECT_EQ(physicalCores(row.allowed, folder), row.cores);
  }
}

// physicalCoresAvailable() in a child whose affinity allows one CPU only.
TEST(ThreadTuning, AnAffinityOfOneCpuGivesOneThread) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(100);
    _exit(physicalCoresAvailable());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_LE(physicalCoresAvailable(), CPU_COUNT(&all));
}

// A simulated two-core machine: the time and processor time of one token with
// 1 or 2 threads, idle or with two other busy programs. Busy, each runnable
// thread gets about half a core, and two threads wait out each other's time
// slices at every barrier while spinning.
struct Token {
  std::chrono::microseconds wall;
  std::chrono::microseconds processor;
};
Token machine(int threads, bool busy) {
  using std::chrono::microseconds;
  if (!busy) return threads == 2 ? Token{microseconds(16'000), microseconds(32'000)} : Token{microseconds(27'000), microseconds(27'000)};
  return threads == 2 ? Token{microseconds(300'000), microseconds(300'000)} : Token{microseconds(31'000), microseconds(21'000)};
}

// The simulated machine's processor times as the kernel would count them.
struct SimulatedProcessors {
  platform::lm::llama::ProcessorTimes times;
  void add(int threads, const Token& cost, bool busyNow) {
    const uint64_t wall = static_cast<uint64_t>(cost.wall.count());
    times.total += 2 * wall;
    if (!busyNow) times.idle += static_cast<uint64_t>(2 - threads) * wall;
    times.runnable = busyNow ? 3 : 1;
  }
};

// The time `tokens` tokens take with the tuner choosing, the machine busy
// where `busy` says so.
double tunedSeconds(int tokens, const std::function<bool(int)>& busy) {
  SimulatedProcessors processors;
  processors.times.runnable = busy(0) ? 3 : 1;
  ThreadTuner tuner(2, 2, [&processors] { return processors.times; });
  double total = 0;
  for (int token = 0; token < tokens; ++token) {
    const int threads = tuner.threads();
    const Token cost = machine(threads, busy(token));
    processors.add(threads, cost, busy(token));
    tuner.record(threads, cost.wall, cost.processor);
    total += std::chrono::duration<double>(cost.wall).count();
  }
  return total;
}

double bestFixedSeconds(int first, int tokens, const std::function<bool(int)>& busy) {
  double one = 0, two = 0;
  for (int token = first; token < first + tokens; ++token) {
    one += std::chrono::duration<double>(machine(1, busy(token)).wall).count();
    two += std::chrono::duration<double>(machine(2, busy(token)).wall).count();
  }
  return std::min(one, two);
}

TEST(ThreadTuning, ATurnKeepsFourFifthsOfTheBetterFixedChoiceIdleAndBusy) {
  struct Row {
    std::string name;
    int tokens;
    std::function<bool(int)> busy;
  };
  const std::vector<Row> rows = {
      {"idle", 300, [](int) { return false; }},
      {"busy", 300, [](int) { return true; }},
      {"busy, short turn", 40, [](int) { return true; }},
      {"idle, short turn", 60, [](int) { return false; }},
      {"busy, then idle", 1000, [](int token) { return token < 200; }},
      {"idle, then busy", 1000, [](int token) { return token >= 300; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const double tuned = tunedSeconds(row.tokens, row.busy);
    EXPECT_LE(tuned * 0.8, bestFixedSeconds(0, row.tokens, row.busy)) << tuned << " s";
  }
}

TEST(ThreadTuning, ChoicesHalveDownToOneThread) {
  struct Row {
    int most;
    std::vector<int> starved;  // the counts tried in turn while every count is starved and slower
  };
  const std::vector<Row> rows = {{1, {1, 1}}, {2, {2, 1}}, {6, {6, 3}}, {8, {8, 4}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.most);
    ThreadTuner tuner(row.most, row.most, [] { return platform::lm::llama::ProcessorTimes{0, 0, 1}; });
    std::vector<int> seen;
    for (size_t token = 0; token < row.starved.size(); ++token) {
      const int threads = tuner.threads();
      seen.push_back(threads);
      // Starved (half the processor time), and fewer threads are slower in proportion.
      const auto wall = std::chrono::microseconds(100'000 * row.most / threads);
      tuner.record(threads, wall, wall * threads / 2);
    }
    EXPECT_EQ(seen, row.starved);
  }
}

// A decode's threads: the calling one and a worker it starts. Another thread
// of the process (another session, a file writer) spins all along; the
// process's clock counts it, the decoding clock must not.
TEST(ThreadTuning, TheDecodingClockCountsOnlyTheDecodingThreads) {
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  std::thread other([&] {
    running = true;
    while (!stop) {
    }
  });
  while (!running) std::this_thread::yield();
  clockid_t otherClock{};
  ASSERT_EQ(pthread_getcpuclockid(other.native_handle(), &otherClock), 0);

  DecodingClock decoding;
  decoding.start();
  const auto processStart = cpuTime(CLOCK_PROCESS_CPUTIME_ID);
  const auto otherStart = cpuTime(otherClock);
  spinFor(40ms);
  std::thread worker([] { spinFor(20ms); });
  worker.join();
  const auto measured = decoding.elapsed();
  const auto otherUsed = cpuTime(otherClock) - otherStart;
  const auto processUsed = cpuTime(CLOCK_PROCESS_CPUTIME_ID) - processStart;
  stop = true;
  other.join();

  // The clock reads the process's and the other threads' clocks one after
  // another, so the spinning thread's time between those reads is taken off
  // too: a few milliseconds of slack, far below the 20 ms a worker left out
  // would cost.
  EXPECT_GE(measured, 55ms) << "the decoding thread and its worker count";
  EXPECT_LE(measured, 75ms) << "the other thread's time does not";
  EXPECT_GE(processUsed, measured + otherUsed - 2ms) << "the process clock counts all three";
}

// The tuner is shared by a model's sessions: calls from several threads at
// once stay consistent (the choice is always one of the counts).
TEST(ThreadTuning, ATunerSharedByThreadsKeepsItsChoicesWhole) {
  ThreadTuner tuner(4, 4, [] { return platform::lm::llama::ProcessorTimes{100, 200, 1}; });
  std::vector<std::thread> sessions;
  for (int session = 0; session < 4; ++session) {
    sessions.emplace_back([&tuner, session] {
      for (int token = 0; token < 2000; ++token) {
        const int threads = tuner.threads();
        ASSERT_TRUE(threads == 4 || threads == 2 || threads == 1) << threads;
        const auto wall = std::chrono::microseconds(1000 + 100 * ((token + session) % 7));
        tuner.record(threads, wall, wall * threads * (token % 3 == 0 ? 1 : 0) / 2);
      }
    });
  }
  for (std::thread& session : sessions) session.join();
  EXPECT_TRUE(tuner.chooses());
}

}  // namespace
