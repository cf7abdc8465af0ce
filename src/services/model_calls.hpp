#pragma once
// The bounded capacity for work that waits on a model server.
#include <cstddef>
#include <string>

#include "util/slots.hpp"

namespace ekke::services {

// Every request that calls a model server (embedding, generation, chat, model lists)
// holds one slot for as long as it waits on it. When all are taken the request is
// refused at once with model_server_busy(), so a slow or hung model server ties up at
// most this many threads and every other route keeps answering.
using ModelCallSlots = Slots;

// "the model server is busy: 8 calls are already waiting on it; try again shortly"
inline std::string model_server_busy(size_t waiting) {
    return "the model server is busy: " + std::to_string(waiting) +
           (waiting == 1 ? " call is" : " calls are") + " already waiting on it; try again shortly";
}

}  // namespace ekke::services
