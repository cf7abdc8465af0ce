#include "services/openai.hpp"

#include <nlohmann/json.hpp>

#include "services/json_body.hpp"
#include "util/json_decode.hpp"

namespace ekke::services {

OpenAiEmbedder OpenAiEmbedder::create(std::string api_key, std::string model, std::string base_url,
                                      CallTimeouts timeouts) {
    return OpenAiEmbedder{std::move(api_key), std::move(model), HttpClient(timeouts),
                          std::move(base_url)};
}

Result<std::vector<float>> OpenAiEmbedder::embed(const std::string& text,
                                                 const ShouldAbort& should_abort) const {
    nlohmann::ordered_json body = {{"model", model}, {"input", text}};
    if (model != "text-embedding-ada-002") body["dimensions"] = 1024;

    auto res = http.post_json(base_url + "/v1/embeddings", body.dump(), {bearer_auth(api_key)},
                              should_abort);
    if (!res) return fail("OpenAI embed request failed: " + res.error());
    if (!res->success()) return fail(res->error_text("OpenAI embed error"));

    auto parsed = parse_json_body(res->body);
    if (!parsed) return fail("OpenAI embed parse error: " + parsed.error());
    auto vectors = jd::decode([&] {
        const auto& data = jd::required(jd::object(*parsed, "EmbedResponse"), "data");
        if (!data.is_array()) jd::invalid_type(data, "a sequence");
        std::vector<std::vector<float>> out;
        for (const auto& entry : data) {
            const auto& emb = jd::required(jd::object(entry, "EmbedData"), "embedding");
            if (!emb.is_array()) jd::invalid_type(emb, "a sequence");
            auto& v = out.emplace_back();
            v.reserve(emb.size());
            for (const auto& x : emb) v.push_back(jd::as_f32(x));
        }
        return out;
    });
    if (!vectors) return fail("OpenAI embed parse error: " + vectors.error());
    if (vectors->empty()) return fail("OpenAI returned empty embedding data");
    return std::move(vectors->front());
}

std::vector<std::string> OpenAiEmbedder::chat_models() {
    return {"gpt-5.5", "gpt-5.4", "gpt-5.4-mini", "gpt-5-nano", "gpt-4.1-nano"};
}

}  // namespace ekke::services
