/*
 * Reads only the head of a request from raw bytes. A header-only Beast parser stops at the blank
 * line, and head_of then splits the target and copies the fields and the peer into a Request whose
 * body stays empty.
 */
#include "http/request_head.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/beast_request.hpp"
#include "http/frame_limits.hpp"

namespace ekke::http {

namespace bhttp = boost::beast::http;

Request head_of(const bhttp::request_header<>& head, const PeerAddress& peer) {
    Request r;
    r.method = std::string(head.method_string());
    std::string_view target = head.target();
    // The target splits at its first '?': "/a/b?x=1" gives path "/a/b" and query "x=1". With no
    // '?', substr(0, npos) keeps the whole target as the path and the query is left untouched.
    auto q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& field : head)
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.peer = peer;
    return r;
}

Result<Request> parse_request_head(std::string_view bytes, const PeerAddress& peer) {
    bhttp::request_parser<bhttp::empty_body> parser;
    // Non-eager parsing makes put stop once the header is done, and removing the body limit keeps
    // a large declared body from failing a head-only read.
    parser.eager(false);
    parser.body_limit(boost::none);
    // The bound comes from a default FrameLimits, not from any server's options.
    parser.header_limit(static_cast<std::uint32_t>(FrameLimits{}.max_head_bytes));
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    // need_more means the bytes ended before the head did, which is not an error in itself; the
    // header-done check below turns it into the "incomplete" failure.
    if (ec && ec != bhttp::error::need_more)
        return fail("unreadable request head: " + ec.message());
    if (!parser.is_header_done())
        return fail("incomplete request head: no blank line after the headers");
    return head_of(parser.get(), peer);
}

}  // namespace ekke::http
