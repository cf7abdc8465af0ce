#pragma once
// An optional value as JSON: the value itself when present, null when absent.
#include <nlohmann/json.hpp>
#include <optional>

namespace ekke {

// `Json` picks the document type (nlohmann::json or nlohmann::ordered_json).
template <class Json = nlohmann::json, class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace ekke
