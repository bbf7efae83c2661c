// SPDX-License-Identifier: MIT
// The worker processes of `imagegate verify -j N`: answers come back in index order from
// separate processes, a worker that dies is an index without an answer rather than a hang, a
// stopped run kills the busy workers, and every worker is reaped on every path.
#include "tool/io/worker_pool.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "../tool_test_support.hpp"

namespace imagegate::testing {
namespace {

// The index and the worker's process id.
Bytes Answer(size_t index) {
  const uint64_t fields[] = {index, static_cast<uint64_t>(getpid())};
  return Bytes(reinterpret_cast<const uint8_t*>(fields), reinterpret_cast<const uint8_t*>(fields) + sizeof fields);
}

uint64_t Field(const Bytes& answer, size_t field) {
  uint64_t value = 0;
  if (answer.size() == 16) std::memcpy(&value, answer.data() + 8 * field, sizeof value);
  return value;
}

void ExpectNoChildLeft() {
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a worker is left unreaped or running";
  EXPECT_EQ(errno, ECHILD);
}

struct Taken {
  std::vector<size_t> order;
  std::vector<std::optional<Bytes>> answers;
};

WorkerAnswer Collect(Taken& taken) {
  return [&taken](size_t index, const Bytes* answer) {
    taken.order.push_back(index);
    taken.answers.push_back(answer ? std::optional<Bytes>(*answer) : std::nullopt);
    return true;
  };
}

class WorkerPool : public ScratchFiles {};

TEST_F(WorkerPool, AnswersComeInIndexOrderFromSeparateProcesses) {
  Taken taken;
  // Later indices are quicker, so answers arrive out of order.
  const WorkerTask work = [](size_t index) {
    if (index < 3) std::this_thread::sleep_for(std::chrono::milliseconds(30 * (3 - index)));
    return Answer(index);
  };
  ASSERT_EQ(RunInWorkers(40, 3, 12, work, Collect(taken)), WorkerRun::Finished);
  ASSERT_EQ(taken.order.size(), 40u);
  std::set<uint64_t> processes;
  for (size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(taken.order[i], i);
    ASSERT_TRUE(taken.answers[i]);
    EXPECT_EQ(Field(*taken.answers[i], 0), i);
    processes.insert(Field(*taken.answers[i], 1));
  }
  EXPECT_EQ(processes.count(static_cast<uint64_t>(getpid())), 0u) << "no work is done here";
  EXPECT_EQ(processes.size(), 3u) << "each worker was handed work";
  ExpectNoChildLeft();
}

TEST_F(WorkerPool, AWorkerThatEndsWithoutAnAnswerLeavesOnlyItsIndexUnanswered) {
  struct Case {
    const char* what;
    WorkerTask work;
    std::set<size_t> unanswered;
  };
  const Case cases[] = {
      {"killed by a signal",
       [](size_t index) {
         if (index == 4) raise(SIGKILL);
         return Answer(index);
       },
       {4}},
      {"an exception and an exit",
       [](size_t index) {
         if (index == 2) throw std::runtime_error("no answer");
         if (index == 7) _exit(0);
         return Answer(index);
       },
       {2, 7}},
      // With every worker gone, the indices never handed out have no answer either.
      {"every worker dies", [](size_t) -> Bytes { raise(SIGKILL); return {}; }, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    Taken taken;
    EXPECT_EQ(RunInWorkers(10, 3, 8, c.work, Collect(taken)), WorkerRun::Finished) << c.what;
    ASSERT_EQ(taken.order.size(), 10u) << c.what;
    for (size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(taken.order[i], i) << c.what;
      EXPECT_EQ(!taken.answers[i].has_value(), c.unanswered.count(i) == 1) << c.what << ": index " << i;
      if (taken.answers[i]) {
        EXPECT_EQ(Field(*taken.answers[i], 0), i) << c.what;
      }
    }
    ExpectNoChildLeft();
  }
}

TEST_F(WorkerPool, StoppingKillsTheWorkersStillBusy) {
  // Index 3 would never be answered: the stop at index 1 must not wait for it.
  const WorkerTask work = [](size_t index) {
    if (index == 3) pause();
    return Answer(index);
  };
  std::vector<size_t> taken;
  const WorkerAnswer take = [&taken](size_t index, const Bytes*) {
    taken.push_back(index);
    return index < 1;
  };
  EXPECT_EQ(RunInWorkers(20, 4, 16, work, take), WorkerRun::Stopped);
  EXPECT_EQ(taken, (std::vector<size_t>{0, 1}));
  ExpectNoChildLeft();

  // An exception from take ends the workers too.
  const WorkerAnswer throwing = [](size_t, const Bytes*) -> bool { throw std::runtime_error("stop"); };
  EXPECT_THROW(RunInWorkers(20, 4, 16, work, throwing), std::runtime_error);
  ExpectNoChildLeft();
}

// Index 2 may be handed out only once index 0 is taken, however long index 0 takes: its marker
// file exists by then.
TEST_F(WorkerPool, NoIndexIsHandedOutFurtherAheadThanAllowed) {
  const std::filesystem::path marker = ScratchDirectory() / "first-done";
  const WorkerTask work = [&marker](size_t index) {
    if (index == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::ofstream(marker).put('1');
    }
    return Bytes{static_cast<uint8_t>(index < 2 || std::filesystem::exists(marker))};
  };
  Taken taken;
  ASSERT_EQ(RunInWorkers(12, 4, 2, work, Collect(taken)), WorkerRun::Finished);
  ASSERT_EQ(taken.answers.size(), 12u);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(taken.answers[i], Bytes{1}) << "index " << i << " was handed out early";
  ExpectNoChildLeft();
}

TEST_F(WorkerPool, NoIndicesNeedNoWorkers) {
  Taken taken;
  EXPECT_EQ(RunInWorkers(0, 4, 16, Answer, Collect(taken)), WorkerRun::Finished);
  EXPECT_TRUE(taken.order.empty());
  ExpectNoChildLeft();
}

}  // namespace
}  // namespace imagegate::testing
