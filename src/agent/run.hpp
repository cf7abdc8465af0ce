#pragma once
// One chat turn: context from the knowledge graph, the provider call, and the
// events reporting each step on the run's own bounded channel.
#include <cstddef>
#include <memory>

#include "agent/agent.hpp"
#include "http/event_stream.hpp"
#include "knowledge/context.hpp"
#include "util/slots.hpp"

namespace ekke::agent {

// Room for 32 events; a full channel makes the run wait for the client.
inline constexpr size_t kChannelCapacity = 32;

std::shared_ptr<http::EventStream> make_agent_channel();

// The sending end of a run's channel. Destroying it ends the stream.
class AgentEventSender {
  public:
    explicit AgentEventSender(std::shared_ptr<http::EventStream> stream);
    ~AgentEventSender();
    AgentEventSender(const AgentEventSender&) = delete;
    AgentEventSender& operator=(const AgentEventSender&) = delete;

    // One "data:" frame with the event's compact JSON. Waits while the channel is
    // full; an event that cannot be encoded, or a client that has gone, is ignored.
    void send(const AgentEvent& event);
    bool client_gone() const;

  private:
    std::shared_ptr<http::EventStream> stream_;
};

// Admission of concurrent runs: at most `limit` slots are held at once.
using RunSlots = Slots;

// Performs the whole run, sending its events; returns when the run is over. Throws
// LockPoisoned when a shared lock was found poisoned.
void run_agent_task(const knowledge::Context& state, const AgentRunRequest& request,
                    AgentEventSender& tx);

// Starts `run_agent_task` on a thread of its own and returns at once; the stream
// ends when the run does (also when it is abandoned on a poisoned lock).
// Throws std::system_error when no thread can be started.
// `slot` is held until the run is over.
void spawn_agent_run(knowledge::Context state, AgentRunRequest request,
                     std::shared_ptr<http::EventStream> stream, RunSlots::Slot slot = {});

// Runs started by spawn_agent_run that have not finished yet.
size_t agent_runs_in_progress();

}  // namespace ekke::agent
