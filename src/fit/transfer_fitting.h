// The host's fitter for a transfer: the pictures a transfer stores are fitted on the fitting
// workers, as many side by side as there are cores, while its fetches go on.
#pragma once

#include "fit/fitting_workers.h"
#include "transfer/image_fetch.h"

class WorkerFitter final : public PictureFitter {
  public:
    WorkerFitter() = default;
    // Waits for the pictures still being fitted.
    ~WorkerFitter();

    void fit(const char* partialPath, const char* ext, uint64_t bytes, uint32_t longestSide,
             const std::atomic<bool>* stop, Done done) override;
    void wait() override;

  private:
    FittingWorkers workers_;
};
