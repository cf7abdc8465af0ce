#include "services/chat.hpp"

#include "services/json_body.hpp"
#include "services/ollama.hpp"

namespace ekke::services {

using nlohmann::json;

const std::string_view SYSTEM_PROMPT =
    "You are a knowledge assistant with memory of the current conversation. Use the conversation "
    "history to "
    "resolve references to earlier messages \u2014 do not treat each message as a new chat. Answer "
    "the user's "
    "question using the provided context when it is relevant. If images are attached, analyze them "
    "and relate "
    "their content to the provided context nodes when relevant. If web search results are "
    "available, "
    "incorporate them and mention the sources. If the context does not help, answer from your "
    "general "
    "knowledge and say so. Be concise and clear. Respond in the same language the user used.";

namespace {

std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

const json* first_choice_message(const json& body) {
    if (!body.is_object()) return nullptr;
    auto choices = body.find("choices");
    if (choices == body.end() || !choices->is_array() || choices->empty()) return nullptr;
    const json& first = (*choices)[0];
    if (!first.is_object()) return nullptr;
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return nullptr;
    return &*message;
}

}  // namespace

json WebSearchReport::args() const {
    return {{"searches", searches}};
}

std::string WebSearchReport::result_text() const {
    return "performed " + std::to_string(searches) + " web search" + (searches == 1 ? "" : "es");
}

json build_chat_user_message(const std::string& text, const std::vector<std::string>& images) {
    if (images.empty()) return {{"role", "user"}, {"content", text}};
    json content = json::array({{{"type", "text"}, {"text", text}}});
    for (const auto& image : images)
        content.push_back({{"type", "image_url"}, {"image_url", {{"url", image}}}});
    return {{"role", "user"}, {"content", content}};
}

json build_ollama_user_message(const std::string& text, const std::vector<std::string>& images) {
    json message = {{"role", "user"}, {"content", text}};
    if (!images.empty()) {
        json list = json::array();
        for (const auto& image : images) {
            size_t at = image.find("base64,");
            list.push_back(at == std::string::npos ? image : image.substr(at + 7));
        }
        message["images"] = list;
    }
    return message;
}

json build_responses_user_message(const std::string& text, const std::vector<std::string>& images) {
    json content = json::array({{{"type", "input_text"}, {"text", text}}});
    for (const auto& image : images)
        content.push_back({{"type", "input_image"}, {"image_url", image}});
    return {{"role", "user"}, {"content", content}};
}

json history_messages(const std::vector<HistoryMessage>& history) {
    json out = json::array();
    for (const auto& h : history) out.push_back({{"role", h.role}, {"content", h.content}});
    return out;
}

json with_system_and_history(const std::vector<HistoryMessage>& history, json user_message) {
    json out = json::array({{{"role", "system"}, {"content", SYSTEM_PROMPT}}});
    for (auto& h : history_messages(history)) out.push_back(std::move(h));
    out.push_back(std::move(user_message));
    return out;
}

Result<CompatibleChatReply> call_openai_compatible_chat(
    const HttpClient& http, const std::string& base_url, const std::string& api_key,
    const std::string& model, const json& messages, const std::optional<json>& tools,
    const ShouldAbort& should_abort) {
    json body = {{"model", model}, {"messages", messages}};
    if (tools) body["tools"] = *tools;
    auto res = http.post_json(base_url + "/chat/completions", dump(body), {bearer_auth(api_key)},
                              should_abort);
    if (!res) return fail("Chat API connection error: " + res.error());
    if (!res->success()) return fail(res->error_text("Chat API error"));
    auto decoded = parse_json_body(res->body);
    if (!decoded) return fail("Chat API response parse error: " + decoded.error());

    const json* message = first_choice_message(*decoded);
    if (!message) return fail("Chat API returned an empty response");
    auto content = message->find("content");
    if (content == message->end() || !content->is_string())
        return fail("Chat API returned an empty response");
    return CompatibleChatReply{content->get<std::string>(), std::move(*decoded)};
}

Result<ResponsesReply> call_openai_responses_with_search(
    const HttpClient& http, const std::string& openai_base, const std::string& api_key,
    const std::string& model, const json& input, const std::string& instructions,
    const ShouldAbort& should_abort) {
    json body = {{"input", input},
                 {"instructions", instructions},
                 {"model", model},
                 {"tools", json::array({{{"type", "web_search"}}})}};
    auto res = http.post_json(openai_base + "/v1/responses", dump(body), {bearer_auth(api_key)},
                              should_abort);
    if (!res) return fail("OpenAI connection error: " + res.error());
    if (!res->success()) return fail(res->error_text("OpenAI error"));
    auto decoded = parse_json_body(res->body);
    if (!decoded) return fail("OpenAI response parse error: " + decoded.error());

    ResponsesReply reply;
    const json* output = nullptr;
    if (decoded->is_object())
        if (auto it = decoded->find("output"); it != decoded->end() && it->is_array())
            output = &*it;
    if (output) {
        for (const auto& entry : *output) {
            if (!entry.is_object()) continue;
            auto type = entry.find("type");
            if (type == entry.end() || !type->is_string()) continue;
            if (*type == "web_search_call") {
                ++reply.searches;
            } else if (*type == "message") {
                auto content = entry.find("content");
                if (content == entry.end() || !content->is_array()) continue;
                for (const auto& part : *content) {
                    if (!part.is_object() || part.value("type", json()) != "output_text") continue;
                    auto text = part.find("text");
                    if (text != part.end() && text->is_string())
                        reply.answer += text->get<std::string>();
                }
            }
        }
    }
    if (reply.answer.empty()) return fail("OpenAI returned an empty response");
    return reply;
}

Result<std::string> call_ollama_chat(const HttpClient& http, const std::string& ollama_base,
                                     const std::string& model, const json& messages,
                                     const ShouldAbort& should_abort) {
    json body = {{"messages", messages}, {"model", model}, {"stream", false}};
    auto res = http.post_json(ollama_base + "/api/chat", dump(body), {}, should_abort);
    if (!res) return fail("Ollama connection error: " + res.error());
    if (!res->success()) return fail(ollama_status_error(*res));
    auto decoded = parse_json_body(res->body);
    if (!decoded) return fail("Ollama response parse error: " + decoded.error());
    if (!decoded->is_object()) return std::string();
    auto message = decoded->find("message");
    if (message == decoded->end() || !message->is_object()) return std::string();
    auto content = message->find("content");
    if (content == message->end() || !content->is_string()) return std::string();
    return content->get<std::string>();
}

Result<ChatOutcome> call_chat_provider(const HttpClient& http, const ChatConfig& config,
                                       const ServiceEndpoints& endpoints,
                                       const ChatRequest& request,
                                       const ShouldAbort& should_abort) {
    if (request.provider == "groq") {
        if (!config.groq_available())
            return fail("Groq API key not configured \u2014 set it in the desktop app");
        json messages = with_system_and_history(
            request.history, build_chat_user_message(request.user_text, request.images));
        std::optional<json> tools;
        if (request.web_search) tools = json::array({{{"type", "browser_search"}}});
        auto reply = call_openai_compatible_chat(http, endpoints.groq_base + "/openai/v1",
                                                 *config.groq_api_key, request.model, messages,
                                                 tools, should_abort);
        if (!reply) return fail(reply.error());
        ChatOutcome out{std::move(reply->answer), std::nullopt};
        if (request.web_search) {
            const json* message = first_choice_message(reply->body);
            if (message) {
                auto executed = message->find("executed_tools");
                if (executed != message->end() && executed->is_array() && !executed->empty())
                    out.web_search = WebSearchReport{executed->size()};
            }
        }
        return out;
    }
    if (request.provider == "openai") {
        if (!config.openai_available())
            return fail("OpenAI API key not configured \u2014 set it in the desktop app");
        if (!request.web_search) {
            json messages = with_system_and_history(
                request.history, build_chat_user_message(request.user_text, request.images));
            auto reply = call_openai_compatible_chat(http, endpoints.openai_base + "/v1",
                                                     *config.openai_api_key, request.model,
                                                     messages, std::nullopt, should_abort);
            if (!reply) return fail(reply.error());
            return ChatOutcome{std::move(reply->answer), std::nullopt};
        }
        json input = history_messages(request.history);
        input.push_back(build_responses_user_message(request.user_text, request.images));
        auto reply = call_openai_responses_with_search(http, endpoints.openai_base,
                                                       *config.openai_api_key, request.model, input,
                                                       std::string(SYSTEM_PROMPT), should_abort);
        if (!reply) return fail(reply.error());
        ChatOutcome out{std::move(reply->answer), std::nullopt};
        if (reply->searches > 0) out.web_search = WebSearchReport{reply->searches};
        return out;
    }
    json messages = with_system_and_history(
        request.history, build_ollama_user_message(request.user_text, request.images));
    auto answer =
        call_ollama_chat(http, endpoints.ollama_base, request.model, messages, should_abort);
    if (!answer) return fail(answer.error());
    return ChatOutcome{std::move(*answer), std::nullopt};
}

}  // namespace ekke::services
