#pragma once
// Re-embedding: the active project's notes made by another model (or of unknown origin)
// embedded again with the active embedder, in the background. Batches are embedded outside
// every lock and applied through the store, bound to the project the job started in (a
// switch ends it); the graph is saved at a steady pace and at the end, so a crash loses at
// most the work since the last save and never a note. The per-node record of spaces is the
// progress: a job started again after a crash or restart goes on where it stopped.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "knowledge/context.hpp"
#include "store/dashboard_events.hpp"
#include "util/failure.hpp"
#include "util/mutex.hpp"
#include "util/thread_annotations.hpp"

namespace ekke::knowledge {

// idle, running, done, cancelled, failed: the states the dashboard's events carry too.
using ReembedState = store::ReembedProgress::State;

struct ReembedStatus {
    ReembedState state = ReembedState::Idle;
    uint64_t done = 0;            // notes embedded again by this job
    uint64_t total = 0;           // notes the job set out to embed (for idle: how many are to do)
    uint64_t failed = 0;          // notes the job could not embed
    std::string provider, model;  // the space the job embeds into
    std::optional<size_t> dim;    // known after the first embedding
    uint64_t started_ms = 0, finished_ms = 0;
    std::optional<std::string> last_error;
    double rate = 0;  // notes per second so far
};

// Which notes a job embeds: every note not made by the active model, or only the notes that
// have no vector at all (imported without one).
enum class ReembedWhat { NotActiveModel, MissingVectors };

struct ReembedOptions {
    size_t batch = 32;
    size_t parallel = 4;  // embedding calls at once (each takes a model-call slot)
    std::chrono::milliseconds save_every{30'000};
    int retries = 4;  // extra attempts for a failed embedding call
    std::chrono::milliseconds first_backoff{500};
};

// A note to embed again, with the text it had when picked.
struct PendingNote {
    uint64_t id;
    std::string text;
};

class Reembedder {
  public:
    // Every status change is announced on the dashboard's event channel.
    explicit Reembedder(ReembedOptions options = {});
    ~Reembedder();
    Reembedder(const Reembedder&) = delete;
    Reembedder& operator=(const Reembedder&) = delete;

    // Starts a job for the active project with the active embedder, after a backup when
    // it is to replace vectors (not only fill in missing ones). in_use when one runs; the
    // write refusals of the store (no project, read-only) or the backup's failure otherwise.
    Outcome<ReembedStatus> start(const Context& context,
                                 ReembedWhat what = ReembedWhat::NotActiveModel);
    // The job's status; while none has run, idle with the notes still to do.
    ReembedStatus status(const Context& context) const;
    // Asks a running job to stop; it saves what it did and ends as cancelled. False when
    // nothing runs.
    bool cancel();
    // Waits for the running job, if any, to end.
    void wait();

  private:
    void run(Context context, store::WriteOrigin origin, services::Embedder embedder,
             ReembedWhat what);
    void publish(const Context& context);
    Result<std::vector<float>> embed_one(const Context& context, const services::Embedder& embedder,
                                         const std::string& text);
    Result<std::vector<std::vector<float>>> embed_batch(const Context& context,
                                                        const services::Embedder& embedder,
                                                        const std::vector<PendingNote>& batch);
    // Sleeps for `d` unless cancelled first; false when cancelled.
    bool pause(std::chrono::milliseconds d);

    ReembedOptions options_;
    mutable Mutex mutex_;
    std::condition_variable wake_;
    ReembedStatus status_ GUARDED_BY(mutex_);
    bool ran_ GUARDED_BY(mutex_) = false;
    std::atomic<bool> cancel_{false};
    std::thread worker_;
};

// How many of the graph's notes are not in a space of `embedder`'s model.
uint64_t notes_to_reembed(const vectordb::Graph& graph, const services::Embedder& embedder);

}  // namespace ekke::knowledge
