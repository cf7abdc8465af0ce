#include "util/json_parse.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ekke::jd {

using nlohmann::json;

namespace {

struct Position {
    size_t line = 1;
    size_t column = 1;
};

// Line and column (both 1-based) of the byte at `offset`; an offset past the end
// names the place just after the last byte.
Position position_of(std::string_view text, size_t offset) {
    offset = std::min(offset, text.size());
    Position p;
    size_t line_start = 0;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++p.line;
            line_start = i + 1;
        }
    }
    p.column = offset - line_start + 1;
    return p;
}

std::string at(std::string_view text, size_t offset) {
    Position p = position_of(text, offset);
    return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// Offset of the first bracket that opens a level beyond `max_depth`, if any.
// Brackets inside strings do not count. Up to the first syntax error this sees the
// text exactly as the parser does, so a text it passes never nests deeper.
std::optional<size_t> too_deep_at(std::string_view text, size_t max_depth) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > max_depth) return i;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::nullopt;
}

// The parser's description without its "[json.exception...] parse error at ...: "
// tag and without the "last read" excerpt, which would echo client text back.
std::string describe_failure(const json::exception& e) {
    if (e.id == 406) return "number out of range";
    std::string_view msg = e.what();
    if (msg.starts_with("[json.exception.")) {
        size_t close = msg.find("] ");
        if (close != std::string_view::npos) msg.remove_prefix(close + 2);
    }
    if (msg.starts_with("parse error")) {
        size_t colon = msg.find(": ");
        if (colon != std::string_view::npos) msg.remove_prefix(colon + 2);
    }
    std::string_view expected;
    size_t last_read = msg.find("; last read: '");
    if (last_read != std::string_view::npos) {
        size_t exp = msg.rfind("'; expected ");
        if (exp != std::string_view::npos && exp > last_read) expected = msg.substr(exp + 12);
        msg = msg.substr(0, last_read);
    } else if (size_t exp = msg.find("; expected "); exp != std::string_view::npos) {
        expected = msg.substr(exp + 11);
        msg = msg.substr(0, exp);
    }
    // "syntax error while parsing <context> - <problem>" reads as "<problem> while parsing
    // <context>".
    std::string out(msg);
    constexpr std::string_view kSyntax = "syntax error while parsing ";
    if (size_t dash = msg.find(" - "); msg.starts_with(kSyntax) && dash != std::string_view::npos)
        out = std::string(msg.substr(dash + 3)) + " while parsing " +
              std::string(msg.substr(kSyntax.size(), dash - kSyntax.size()));
    if (!expected.empty()) out += ", expected " + std::string(expected);
    return out;
}

// Builds the value from parser events; the first failure is kept with its offset.
class Builder {
  public:
    json root;
    std::optional<std::string> error;

    bool null() { return add(nullptr); }
    bool boolean(bool v) { return add(v); }
    bool number_integer(json::number_integer_t v) { return add(v); }
    bool number_unsigned(json::number_unsigned_t v) { return add(v); }
    bool number_float(json::number_float_t v, const std::string&) { return add(v); }
    bool string(json::string_t& v) { return add(std::move(v)); }
    bool binary(json::binary_t& v) { return add(std::move(v)); }
    bool start_object(std::size_t) {
        stack_.push_back(place(json::object()));
        return true;
    }
    bool key(json::string_t& k) {
        pending_ = &stack_.back()->get_ref<json::object_t&>()[std::move(k)];
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        stack_.push_back(place(json::array()));
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const json::exception& e) {
        // `position` counts the bytes read, the offending one included.
        error_offset = position > 0 ? position - 1 : 0;
        error = describe_failure(e);
        return false;
    }

    size_t error_offset = 0;

  private:
    template <class V>
    bool add(V&& v) {
        place(json(std::forward<V>(v)));
        return true;
    }
    json* place(json&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json* top = stack_.back();
        if (top->is_array()) {
            auto& arr = top->get_ref<json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *pending_ = std::move(v);
        return pending_;
    }

    std::vector<json*> stack_;
    json* pending_ = nullptr;
};

}  // namespace

Result<json> parse_json(std::string_view text, size_t max_depth) {
    if (auto deep = too_deep_at(text, max_depth))
        return fail("recursion limit exceeded" + at(text, *deep));
    Builder builder;
    bool ok = json::sax_parse(text, &builder);
    if (!ok || builder.error) {
        std::string what = builder.error.value_or("invalid JSON");
        return fail(what + at(text, builder.error_offset));
    }
    return std::move(builder.root);
}

}  // namespace ekke::jd
