/*
 * Parses one whole request from a byte span. Beast's string-body parser is fed in a loop, the end
 * of the span then stands for the end of the stream, and Beast's error codes are sorted into the
 * three ParseFailure kinds before to_request copies the message out.
 */
#include "http/request_parse.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/beast_request.hpp"
#include "http/extract.hpp"

namespace ekke::http {

namespace bhttp = boost::beast::http;

Request to_request(bhttp::request<bhttp::string_body>& req, const PeerAddress& peer) {
    Request r;
    r.method = std::string(req.method_string());
    std::string_view target = req.target();
    auto q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    for (const auto& field : req) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    r.peer = peer;
    // The body is moved out of the parser's message, so this must come after anything else that
    // reads it.
    r.body = std::move(req.body());
    return r;
}

std::expected<ParsedRequest, ParseFailure> parse_request(std::string_view bytes, const PeerAddress& peer) {
    bhttp::request_parser<bhttp::string_body> parser;
    // A Content-Length or chunked body over kBodyLimit stops the parser with body_limit, reported
    // below as BodyTooLarge.
    parser.body_limit(kBodyLimit);
    // Eager parsing lets one put go on past the header into the body.
    parser.eager(true);
    boost::system::error_code ec;
    while (!ec && !parser.is_done() && !bytes.empty()) {
        size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec == bhttp::error::need_more) {
            // The parser wants the rest of a line it has only partly seen: nothing more comes.
            return std::unexpected(ParseFailure::Incomplete);
        }
        // A put that consumes nothing and reports nothing would loop forever; the loop stops and
        // put_eof decides.
        if (used == 0 && !ec) break;
        bytes.remove_prefix(used);
    }
    if (!ec && !parser.is_done()) {
        // A body that runs to the end of the stream ends here; anything else is cut short.
        parser.put_eof(ec);
        if (!ec && !parser.is_done()) return std::unexpected(ParseFailure::Incomplete);
    }
    // body_limit is tested first, so an oversized body is never reported as merely cut short.
    if (ec == bhttp::error::body_limit) return std::unexpected(ParseFailure::BodyTooLarge);
    if (ec == bhttp::error::partial_message || ec == bhttp::error::need_more)
        return std::unexpected(ParseFailure::Incomplete);
    // Any other Beast error, such as a bad request line or header, is Malformed.
    if (ec) return std::unexpected(ParseFailure::Malformed);
    auto& raw = parser.get();
    ParsedRequest out;
    // keep_alive and version are read before to_request moves the body out; version is Beast's 10
    // or 11.
    out.keep_alive = raw.keep_alive();
    out.version = raw.version();
    out.request = to_request(raw, peer);
    return out;
}

}  // namespace ekke::http
