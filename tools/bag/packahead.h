// Packing a bag's files on several threads at once, ahead of the writer.
//
// Each file is packed on its own (onex::pack into a spool), so a bag's bytes
// do not depend on how many threads pack it or in which order they finish:
// the writer takes the files strictly in the order given.  The workers run
// at most `window` files ahead of it, so what is held at any time is bounded
// by that many spools, whatever the files' sizes.  A worker that finishes
// wakes the writer only when its file is the one the writer waits for.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bag/bagwrite.h"

namespace packahead {

// Threads worth starting for `files` files on this machine: 1 means pack
// them in turn.
unsigned threads_for(std::size_t files);

class pool {
public:
    // Spools hold up to `memory_limit` bytes each in memory, the rest in
    // unnamed files of `spill_dir`.  As many of the threads as can be
    // started are (running(): at least one).
    pool(std::vector<bagwrite::file_to_pack> files, std::string spill_dir, unsigned threads,
         std::size_t memory_limit = std::size_t{1} << 18);
    ~pool();  // stops the workers after their current file
    pool(const pool&) = delete;
    pool& operator=(const pool&) = delete;

    // The next file in order, once it is packed; null after the last.
    // Only while running().
    std::unique_ptr<bagwrite::packed_ahead> next();
    // Whether any thread could be started; the pool packs nothing otherwise.
    bool running() const { return !workers_.empty(); }

private:
    void work();

    const std::vector<bagwrite::file_to_pack> files_;
    const std::string spill_dir_;
    const std::size_t memory_limit_;
    const std::size_t window_;
    std::mutex m_;
    // Each wake-up wakes the one thread that can go on: the writer when the
    // file it waits for is done, one worker when the writer frees a place
    // in the window.
    std::condition_variable file_done_;
    std::condition_variable room_;
    bool writer_waiting_ = false;
    std::vector<std::unique_ptr<bagwrite::packed_ahead>> done_;
    std::size_t claimed_ = 0;  // files a worker has taken
    std::size_t handed_ = 0;   // files next() has given out
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace packahead
