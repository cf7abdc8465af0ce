/*
 * Formats a space as provider/model followed by its vector length.
 */
#include "vectordb/space.hpp"

namespace ekke::vectordb {

std::string EmbeddingSpace::label() const {
    return provider + "/" + model + " (" + std::to_string(dim) + " floats)";
}

}  // namespace ekke::vectordb
