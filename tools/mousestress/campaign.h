// Runs many scenario runs in worker processes. One simulated kernel exists
// per process, so each worker runs its runs one after another, each with a
// fresh kernel; the workers run side by side on the machine's cores. A
// worker that crashes or does not answer within the time limit is replaced,
// and its run is reported as crashed or hung.
#pragma once

#include <functional>
#include <string>

#include "run.h"

namespace stress {

struct CampaignOptions {
    int workers = 2;
    // Wall-clock limit of one run; a run past it counts as hung.
    double timeoutSeconds = 300;
};

class Campaign {
  public:
    explicit Campaign(CampaignOptions options) : options_(options) {}

    // Queues a run; also from within the result callback.
    void Add(const RunSpec& runSpec);
    // Runs everything queued (and what the callback adds), calling `done` in
    // this process with each result as it comes.
    void Run(const std::function<void(const RunSpec&, const RunResult&)>& done);

  private:
    CampaignOptions options_;
    std::vector<RunSpec> pending_;
};

}  // namespace stress
