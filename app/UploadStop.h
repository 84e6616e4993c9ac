// A stop request for one upload that outlives its worker. The worker deletes
// itself on its own thread once its run ends, at a moment no other thread
// learns of in time, so whoever may want to cut the run short keeps this
// handle instead of a pointer to the worker. Once the worker is gone, a
// request does nothing.
#pragma once

#include <memory>
#include <mutex>

class UploadWorker;

class UploadStop {
public:
    UploadStop(const UploadStop&) = delete;
    UploadStop& operator=(const UploadStop&) = delete;

    // Cuts the run short as UploadWorker::requestStop does, while the worker
    // exists. Safe from any thread at any time.
    void request();

private:
    friend class UploadWorker;

    explicit UploadStop(UploadWorker* worker);
    // The worker's destructor calls it first: a request under way finishes
    // before the worker goes, and none reaches it afterwards.
    void detach();

    std::mutex lock;
    UploadWorker* worker;
};
