// SPDX-License-Identifier: MIT
// Work spread over worker processes forked from this one, the answers taken back in the order of
// the work: each worker has its own copy of the process, so nothing it builds is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace imagegate {

// Runs in a worker: the answer for one index. An exception ends the worker without an answer.
using WorkerTask = std::function<std::vector<uint8_t>(size_t index)>;
// Runs here, in index order: the answer, or null when the worker ended without one (a signal, an
// exit, a short message). False stops the run: the workers still busy are killed.
using WorkerAnswer = std::function<bool(size_t index, const std::vector<uint8_t>* answer)>;

enum class WorkerRun {
  NotStarted,  // no worker could be started; nothing was handed out or taken
  Finished,    // every index was taken
  Stopped,     // take returned false
};

// Hands the indices below count, one at a time, to whichever of up to `workers` workers is idle,
// never more than `ahead` indices past the next one to be taken, so that answers waiting for an
// earlier slow one stay few. Every worker is ended and reaped before it returns, on every path
// (an exception from take included). Flush every stream with buffered output before the call:
// the workers are forked with a copy of it (they end with _exit and never write it).
WorkerRun RunInWorkers(size_t count, size_t workers, size_t ahead, const WorkerTask& work, const WorkerAnswer& take);

}  // namespace imagegate
