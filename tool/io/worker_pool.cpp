// SPDX-License-Identifier: MIT
// One socket pair per worker: the parent writes an 8-byte index, the worker answers with an
// 8-byte length and the answer's bytes, and waits for the next index; the end of the socket ends
// it. A worker is only ever given an index when it has answered the last one, so neither side
// can block the other.
#include "worker_pool.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>

namespace imagegate {
namespace {

// An answer longer than this is taken for a broken message rather than allocated.
constexpr uint64_t LONGEST_ANSWER = uint64_t{1} << 32;

bool ReadAll(int fd, void* into, size_t size) {
  auto* at = static_cast<uint8_t*>(into);
  while (size > 0) {
    const ssize_t got = read(fd, at, size);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// MSG_NOSIGNAL: a peer that has ended is an error to handle, not a SIGPIPE that ends this process.
bool WriteAll(int fd, const void* from, size_t size) {
  const auto* at = static_cast<const uint8_t*>(from);
  while (size > 0) {
    const ssize_t put = send(fd, at, size, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    at += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

[[noreturn]] void ServeTasks(int socket, const WorkerTask& work) {
  for (;;) {
    uint64_t index = 0;
    if (!ReadAll(socket, &index, sizeof index)) _exit(0);
    std::vector<uint8_t> answer;
    try {
      answer = work(static_cast<size_t>(index));
    } catch (...) {
      _exit(1);
    }
    const uint64_t size = answer.size();
    if (!WriteAll(socket, &size, sizeof size) || !WriteAll(socket, answer.data(), answer.size())) _exit(1);
  }
}

struct Worker {
  pid_t pid = -1;
  int socket = -1;  // -1 once the worker has ended
  std::optional<size_t> task;
};

// Owns the workers: whatever way the run ends, each is ended and reaped.
class Workers {
 public:
  ~Workers() {
    for (Worker& worker : list_) {
      if (worker.socket >= 0) kill(worker.pid, SIGKILL);
    }
    for (Worker& worker : list_) Retire(worker, false);
  }

  bool Start(const WorkerTask& work) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      close(pair[0]);
      close(pair[1]);
      return false;
    }
    if (pid == 0) {
      close(pair[0]);
      // The sockets of the workers before this one would keep them from seeing their end.
      for (const Worker& worker : list_) {
        if (worker.socket >= 0) close(worker.socket);
      }
      // A parent that is killed must not leave its workers running.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
      ServeTasks(pair[1], work);
    }
    close(pair[1]);
    list_.push_back(Worker{pid, pair[0], std::nullopt});
    return true;
  }

  // Closes the worker's socket, which ends an idle worker, kills it when asked, and reaps it.
  static void Retire(Worker& worker, bool killIt) {
    if (worker.pid < 0) return;
    if (worker.socket >= 0) close(worker.socket);
    worker.socket = -1;
    if (killIt) kill(worker.pid, SIGKILL);
    while (waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    worker.pid = -1;
  }

  // Ends the idle workers at the end of a run: each sees its socket end and exits.
  void Finish() {
    for (Worker& worker : list_) {
      if (worker.socket >= 0) close(worker.socket);
      worker.socket = -1;
    }
    for (Worker& worker : list_) Retire(worker, false);
  }

  std::vector<Worker>& List() { return list_; }

 private:
  std::vector<Worker> list_;
};

// The answer of a worker whose socket is readable, or nothing when it ended without one.
std::optional<std::vector<uint8_t>> ReceiveAnswer(int socket) {
  uint64_t size = 0;
  if (!ReadAll(socket, &size, sizeof size) || size > LONGEST_ANSWER) return std::nullopt;
  std::vector<uint8_t> answer(static_cast<size_t>(size));
  if (!ReadAll(socket, answer.data(), answer.size())) return std::nullopt;
  return answer;
}

}  // namespace

WorkerRun RunInWorkers(size_t count, size_t workers, size_t ahead, const WorkerTask& work, const WorkerAnswer& take) {
  if (ahead == 0) ahead = 1;
  Workers pool;
  for (size_t i = 0; i < workers && i < count; ++i) {
    if (!pool.Start(work)) break;
  }
  if (pool.List().empty()) return count == 0 ? WorkerRun::Finished : WorkerRun::NotStarted;

  // Answers that arrived before an earlier one; null for a worker that ended without one.
  std::map<size_t, std::optional<std::vector<uint8_t>>> arrived;
  size_t nextHanded = 0;
  size_t nextTaken = 0;
  std::vector<pollfd> waiting;
  std::vector<Worker*> waitingFor;
  while (nextTaken < count) {
    bool anyAlive = false;
    for (Worker& worker : pool.List()) {
      if (worker.socket < 0) continue;
      if (!worker.task && nextHanded < count && nextHanded - nextTaken < ahead) {
        const uint64_t index = nextHanded;
        // An idle worker that has ended cannot take the index: another will.
        if (!WriteAll(worker.socket, &index, sizeof index)) {
          Workers::Retire(worker, true);
          continue;
        }
        worker.task = nextHanded++;
      }
      anyAlive = true;
    }
    // With no worker left, no index that is not handed out yet can be answered.
    if (!anyAlive) {
      for (; nextHanded < count; ++nextHanded) arrived.emplace(nextHanded, std::nullopt);
    }
    for (auto next = arrived.find(nextTaken); next != arrived.end(); next = arrived.find(nextTaken)) {
      const std::optional<std::vector<uint8_t>> answer = std::move(next->second);
      arrived.erase(next);
      if (!take(nextTaken, answer ? &*answer : nullptr)) return WorkerRun::Stopped;
      ++nextTaken;
    }
    if (nextTaken == count) break;

    waiting.clear();
    waitingFor.clear();
    for (Worker& worker : pool.List()) {
      if (worker.socket < 0 || !worker.task) continue;
      waiting.push_back(pollfd{worker.socket, POLLIN, 0});
      waitingFor.push_back(&worker);
    }
    // The next index to take is handed out (the window keeps the handing ahead of the taking)
    // and not answered yet, so some worker is busy with it.
    if (waiting.empty()) continue;
    if (poll(waiting.data(), waiting.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // poll fails only for want of memory: every worker still busy has no answer.
      for (Worker* worker : waitingFor) {
        arrived.emplace(*worker->task, std::nullopt);
        Workers::Retire(*worker, true);
      }
      continue;
    }
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].revents == 0) continue;
      Worker& worker = *waitingFor[i];
      std::optional<std::vector<uint8_t>> answer = ReceiveAnswer(worker.socket);
      const size_t index = *worker.task;
      worker.task.reset();
      if (!answer) Workers::Retire(worker, true);
      arrived.emplace(index, std::move(answer));
    }
  }
  pool.Finish();
  return WorkerRun::Finished;
}

}  // namespace imagegate
