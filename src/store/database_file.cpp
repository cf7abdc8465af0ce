#include "store/database_file.hpp"

#include <nlohmann/json.hpp>

#include "util/files.hpp"

namespace ekke::store {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The file is a few hundred bytes; anything far larger is not ours.
constexpr size_t kMaxFileBytes = 1 << 20;

}  // namespace

fs::path database_file(const fs::path& project_dir) {
    return project_dir / kDatabaseFileName;
}

// Every error names the file and says what is wrong in fixed words: the file holds a
// connection text that may carry a password, so no piece of it is ever quoted.
Result<std::optional<DatabaseLink>> read_database_link(const fs::path& project_dir) {
    const fs::path path = database_file(project_dir);
    if (files::is_absent(path)) return std::optional<DatabaseLink>{};
    auto text = files::read_regular_file(path, kMaxFileBytes);
    if (!text) return fail("cannot read " + path.string() + ": " + text.error());
    const std::string bad = path.string() + " is not a valid database link: ";
    json j = json::parse(*text, nullptr, false);
    if (j.is_discarded()) return fail(bad + "not JSON");
    if (!j.is_object()) return fail(bad + "not a JSON object");
    auto conninfo = j.find("conninfo");
    if (conninfo == j.end() || !conninfo->is_string())
        return fail(bad + "\"conninfo\" is missing or not a string");
    DatabaseLink link;
    link.conninfo = conninfo->get<std::string>();
    if (auto root = j.find("root"); root != j.end() && !root->is_null()) {
        if (!root->is_string() || root->get_ref<const std::string&>().empty())
            return fail(bad + "\"root\" is neither a path nor null");
        link.root = fs::path(root->get<std::string>());
    }
    return std::optional<DatabaseLink>{std::move(link)};
}

Status write_database_link(const fs::path& project_dir, const DatabaseLink& link) {
    const fs::path path = database_file(project_dir);
    nlohmann::ordered_json j;
    j["conninfo"] = link.conninfo;
    j["root"] = link.root ? json(link.root->string()) : json(nullptr);
    std::string text;
    try {
        text = j.dump(2) + "\n";
    } catch (const json::exception&) {
        // The library's message would quote the offending bytes.
        return fail("cannot write " + path.string() + ": the connection text is not UTF-8");
    }
    if (auto made = files::create_dirs(project_dir); !made)
        return fail("cannot write " + path.string() + ": " + made.error());
    if (auto written = files::write_file_atomic(path, text, 0600); !written)
        return fail("cannot write " + path.string() + ": " + written.error());
    return {};
}

}  // namespace ekke::store
