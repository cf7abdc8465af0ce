/*
 * Runs a background job that gives graph notes vectors from the current embedder. start counts the
 * work, takes a backup when vectors will be replaced and launches the worker thread. run loops: it
 * picks a batch of lowest-id pending notes under a read lock, embeds them outside every lock on
 * several threads, and writes them back through the store's unsaved graph change, saving at
 * intervals and at the end. status_ and the worker thread are guarded by mutex_; cancel_ is
 * checked between steps, inside embed calls and in pauses. Each change is published to the
 * dashboard.
 */
#include "knowledge/reembed.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "knowledge/embedding.hpp"
#include "knowledge/spaces.hpp"

namespace ekke::knowledge {

namespace {

uint64_t now_ms() {
    // Wall-clock milliseconds are used for the start and finish stamps; the rate and save timing
    // use steady_clock instead.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// Which of the graph's space numbers are `embedder`'s model (with any length): decided
// once per pass, so the per-node test is a lookup.
std::vector<bool> spaces_of_model(const vectordb::Graph& g, const services::Embedder& embedder) {
    // Index 0 stays false, so a node whose space number is 0 is never counted as done.
    std::vector<bool> out(g.spaces().size() + 1, false);
    for (size_t i = 0; i < g.spaces().size(); ++i)
        out[i + 1] = g.spaces()[i].provider == embedder.provider_name() &&
                     g.spaces()[i].model == embedder.model();
    return out;
}

using Pending = PendingNote;

// Up to `n` notes still to do, lowest ids first (a stable order, so progress is easy to
// follow), skipping the ones this job already gave up on.
std::vector<Pending> next_batch(const vectordb::Graph& g, const services::Embedder& embedder,
                                const std::unordered_set<uint64_t>& given_up, size_t n,
                                ReembedWhat what) {
    std::vector<bool> done = spaces_of_model(g, embedder);
    std::vector<uint64_t> ids;
    for (const auto& [id, node] : g.nodes())
        if (!done[g.space_of(node)] && !given_up.contains(id) &&
            (what == ReembedWhat::NotActiveModel || node.dimension() == 0))
            ids.push_back(id);
    size_t keep = std::min(n, ids.size());
    // Only the first `keep` ids are sorted: ids {9,2,7,4} with n = 2 give 2 and 4.
    std::partial_sort(ids.begin(), ids.begin() + static_cast<ptrdiff_t>(keep), ids.end());
    std::vector<Pending> out;
    // The text is copied now, so embedding needs no lock and the apply step can tell whether the
    // note was edited meanwhile.
    for (size_t i = 0; i < keep; ++i) out.push_back({ids[i], g.at(ids[i]).context});
    return out;
}

}  // namespace

uint64_t notes_to_reembed(const vectordb::Graph& graph, const services::Embedder& embedder) {
    std::vector<bool> done = spaces_of_model(graph, embedder);
    uint64_t n = 0;
    // Counted per space from the graph's totals, without visiting every node.
    for (const auto& c : graph.space_counts())
        if (!done[c.space]) n += c.nodes;
    return n;
}

Reembedder::Reembedder(ReembedOptions options) : options_(options) {}

// Cancel and then join, so the worker thread, which uses this object, ends before its members are
// destroyed.
Reembedder::~Reembedder() {
    cancel();
    wait();
}

Outcome<ReembedStatus> Reembedder::start(const Context& context, ReembedWhat what) {
    store::WriteOrigin origin = context.store->origin();
    if (auto refused = context.store->check(origin)) return std::unexpected(std::move(*refused));
    services::Embedder embedder = current_embedder(context);
    uint64_t total = 0;
    if (what == ReembedWhat::NotActiveModel) {
        total = notes_to_reembed(*context.graph->read(), embedder);
    } else {
        auto g = context.graph->read();
        for (const auto& [id, node] : g->nodes()) total += node.dimension() == 0;
    }
    auto running = [&] {
        return failure(FailureKind::in_use,
                       "a re-embedding job is already running; cancel it first "
                       "(DELETE /api/vector-db/reembed)");
    };
    {
        MutexLock lock(mutex_);
        // Checked before the backup, so a second start takes no needless backup. It is checked
        // again below because the backup runs outside mutex_ and another start may get in between.
        if (status_.state == ReembedState::Running) return running();
    }
    // Every vector it replaces is kept in a backup first (filling in missing vectors
    // replaces nothing).
    if (total > 0 && what == ReembedWhat::NotActiveModel) {
        if (auto refused = context.store->back_up_before(origin, "reembed", "re-embedding"))
            return std::unexpected(std::move(*refused));
    }
    ReembedStatus started;
    {
        MutexLock lock(mutex_);
        if (status_.state == ReembedState::Running) return running();
        // Assigning to a std::thread that is still joinable calls std::terminate, so a finished
        // job's thread is joined first.
        if (worker_.joinable()) worker_.join();  // a finished job's thread
        cancel_ = false;
        ran_ = true;
        status_ = ReembedStatus{};
        status_.state = ReembedState::Running;
        status_.total = total;
        status_.provider = std::string(embedder.provider_name());
        status_.model = embedder.model();
        status_.started_ms = now_ms();
        started = status_;
        worker_ = std::thread(
            [this, context, origin, embedder, what] { run(context, origin, embedder, what); });
    }
    // Called outside the lock, because publish takes mutex_ itself.
    publish(context);
    return started;
}

ReembedStatus Reembedder::status(const Context& context) const {
    {
        MutexLock lock(mutex_);
        // After any job has run, its last status stays visible until the next start. Before that,
        // an idle status is worked out from the graph.
        if (ran_) return status_;
    }
    services::Embedder embedder = current_embedder(context);
    ReembedStatus idle;
    idle.provider = std::string(embedder.provider_name());
    idle.model = embedder.model();
    auto g = context.graph->read();
    idle.total = notes_to_reembed(*g, embedder);
    if (auto space = recorded_space(*g, embedder)) idle.dim = space->dim;
    return idle;
}

bool Reembedder::cancel() {
    MutexLock lock(mutex_);
    // Returns false when no job is running, so a finished job's state is never marked cancelled.
    if (status_.state != ReembedState::Running) return false;
    cancel_ = true;
    // Wakes a job sleeping in pause, so a backoff ends at once.
    wake_.notify_all();
    return true;
}

void Reembedder::wait() {
    std::thread finished;
    {
        MutexLock lock(mutex_);
        // Joined outside the lock: the worker's finish takes mutex_, and joining while holding it
        // would deadlock.
        finished = std::move(worker_);
    }
    if (finished.joinable()) finished.join();
}

void Reembedder::publish(const Context& context) {
    store::ReembedProgress event;
    {
        MutexLock lock(mutex_);
        event.state = status_.state;
        event.done = status_.done;
        event.total = status_.total;
        event.failed = status_.failed;
        event.space = status_.provider + "/" + status_.model;
        // For example "p/m (768 floats)"; the length is shown only once a batch has been applied.
        if (status_.dim) event.space += " (" + std::to_string(*status_.dim) + " floats)";
        event.rate = status_.rate;
        event.error = status_.last_error;
    }
    context.send_reembed_progress(event);
}

Result<std::vector<float>> Reembedder::embed_one(const Context& context,
                                                 const services::Embedder& embedder,
                                                 const std::string& text) {
    // A failing provider (or no free model-call slot) is retried with growing pauses.
    auto delay = options_.first_backoff;
    for (int attempt = 0;; ++attempt) {
        Result<std::vector<float>> vector = fail("not tried");
        // The slot's scope ends with this if/else, so no slot is held during a pause.
        if (auto slot = context.model_calls->try_acquire())
            vector = embedder.embed(text, [this] { return cancel_.load(); });
        else
            vector = fail(services::model_server_busy(context.model_calls->limit()));
        // Stops on success, on cancel, or when retries run out; a cancelled pause also returns the
        // last result.
        if (vector || cancel_ || attempt >= options_.retries) return vector;
        if (!pause(delay)) return vector;
        delay *= 2;
    }
}

Result<std::vector<std::vector<float>>> Reembedder::embed_batch(
    const Context& context, const services::Embedder& embedder,
    const std::vector<PendingNote>& batch) {
    std::vector<std::vector<float>> out(batch.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    Mutex error_mutex;
    std::optional<std::string> error;
    auto work = [&] {
        // Each thread claims the next index atomically, so every note is embedded by exactly one
        // thread and writes only its own slot of `out`.
        for (size_t i; !stop && !cancel_ && (i = next.fetch_add(1)) < batch.size();) {
            auto vector = embed_one(context, embedder, batch[i].text);
            if (!vector) {
                MutexLock lock(error_mutex);
                // Only the first error is kept; `stop` makes the other threads quit after their
                // current call.
                if (!error) error = vector.error();
                stop = true;
                return;
            }
            out[i] = std::move(*vector);
        }
    };
    // The calling thread is one of the workers: a parallel setting of 4 with a batch of 10 starts
    // 3 helpers.
    size_t helpers = std::min(options_.parallel, batch.size()) - 1;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    work();
    // After a cancel, unclaimed slots of `out` stay empty; run checks cancel_ before it uses them.
    for (auto& t : threads) t.join();
    MutexLock lock(error_mutex);
    if (error) return fail(*error);
    return out;
}

bool Reembedder::pause(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    MutexLock lock(mutex_);
    // The loop absorbs spurious wakeups and ends early only on cancel.
    while (!cancel_ && std::chrono::steady_clock::now() < until)
        lock.wait_for(wake_, until - std::chrono::steady_clock::now());
    return !cancel_;
}

void Reembedder::run(Context context, store::WriteOrigin origin, services::Embedder embedder,
                     ReembedWhat what) {
    constexpr std::string_view kDoing = "re-embedding";
    std::unordered_set<uint64_t> given_up;
    auto last_save = std::chrono::steady_clock::now();
    auto began = last_save;
    bool unsaved = false;
    auto finish = [&](ReembedState state, std::optional<std::string> error) {
        // What was done is kept: saved now, unless the project is no longer the one it
        // started in (then its changes were saved when the project was left).
        if (unsaved) {
            auto saved = context.store->save_graph_now(origin, kDoing);
            // An outer failure means the project was left, so nothing is saved here. A failed
            // write turns the state into Failed only when no error was already set, so the first
            // cause is the one reported.
            if (saved && !*saved && !error) {
                state = ReembedState::Failed;
                error = "could not save the graph: " + saved->error();
            }
        }
        {
            MutexLock lock(mutex_);
            status_.state = state;
            status_.finished_ms = now_ms();
            if (error) status_.last_error = std::move(error);
        }
        publish(context);
    };

    for (;;) {
        if (cancel_) return finish(ReembedState::Cancelled, std::nullopt);
        std::vector<Pending> batch =
            next_batch(*context.graph->read(), embedder, given_up, options_.batch, what);
        // Given-up notes are left out of every batch, so they cannot keep the job from ending.
        if (batch.empty()) return finish(ReembedState::Done, std::nullopt);

        // Embed outside every lock, several calls at a time.
        auto embedded = embed_batch(context, embedder, batch);
        if (cancel_) return finish(ReembedState::Cancelled, std::nullopt);
        if (!embedded) {
            {
                MutexLock lock(mutex_);
                // The whole batch counts as failed, even notes whose vectors came back.
                status_.failed += batch.size();
            }
            return finish(ReembedState::Failed,
                          "the embedding provider failed: " + embedded.error());
        }
        std::vector<std::vector<float>> vectors = std::move(*embedded);

        // Apply: a note edited or deleted meanwhile is left alone (an edit embeds anew).
        vectordb::EmbeddingSpace space = space_made_by(embedder, vectors.front().size());
        auto applied = context.store->change_graph_unsaved(origin, kDoing, [&](vectordb::Graph& g) {
            vectordb::SpaceId id = g.add_space(space);
            uint64_t n = 0;
            for (size_t i = 0; i < batch.size(); ++i) {
                const auto* node = g.find(batch[i].id);
                // A deleted note, or one whose text changed since the batch was read, is skipped
                // without being given up; an edited note still pending comes back with its new
                // text.
                if (!node || node->context != batch[i].text) continue;
                // A vector whose length differs from the first one's is given up on: it is counted
                // as failed and never retried by this job.
                if (vectors[i].size() != space.dim) {
                    given_up.insert(batch[i].id);
                    continue;
                }
                vectordb::Node copy = g.node(batch[i].id);
                copy.embed = std::move(vectors[i]);
                g.put(batch[i].id, std::move(copy), id);
                ++n;
            }
            return n;
        });
        if (!applied) {
            // The project changed (or became read-only): the job ends without writing more.
            unsaved = false;
            return finish(applied.error().kind == FailureKind::project_changed
                              ? ReembedState::Cancelled
                              : ReembedState::Failed,
                          applied.error().text);
        }
        unsaved = true;
        {
            MutexLock lock(mutex_);
            status_.done += *applied;
            // Set from given_up rather than added to, so notes given up on are counted once.
            status_.failed = given_up.size();
            status_.dim = space.dim;
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            // Notes applied since the job began, per second: 600 notes in 120 s give 5.
            status_.rate = seconds > 0 ? static_cast<double>(status_.done) / seconds : 0;
        }
        publish(context);
        // A periodic save bounds how much applied work is still unsaved if the process stops.
        if (std::chrono::steady_clock::now() - last_save >= options_.save_every) {
            auto saved = context.store->save_graph_now(origin, kDoing);
            if (!saved) {
                unsaved = false;
                // An outer failure ends the job as Cancelled; a failed write ends it as Failed.
                return finish(ReembedState::Cancelled, saved.error().text);
            }
            if (!*saved)
                return finish(ReembedState::Failed, "could not save the graph: " + saved->error());
            unsaved = false;
            last_save = std::chrono::steady_clock::now();
        }
    }
}

}  // namespace ekke::knowledge
