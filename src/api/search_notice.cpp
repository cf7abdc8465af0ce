#include "api/search_notice.hpp"

namespace ekke::api {

http::Response with_unsearched(http::Response response, const knowledge::Unsearched& unsearched) {
    if (unsearched.empty()) return response;
    // A header value is visible ASCII: other bytes of a model name are shown as '?'.
    std::string value = unsearched.notice();
    for (char& c : value)
        if (static_cast<unsigned char>(c) >= 0x80) c = '?';
    response.set_header(std::string(kUnsearchedHeader), std::move(value));
    return response;
}

}  // namespace ekke::api
