// The stop handle of one upload worker.
#include "UploadStop.h"

#include "UploadWorker.h"

UploadStop::UploadStop(UploadWorker* worker_) : worker(worker_) {}

void UploadStop::request()
{
    std::lock_guard<std::mutex> guard(lock);
    if (worker)
        worker->requestStop();
}

void UploadStop::detach()
{
    std::lock_guard<std::mutex> guard(lock);
    worker = nullptr;
}
