#include "agent/context.hpp"

#include <cmath>
#include <cstdio>

namespace ekke::agent {

std::string two_decimals(float score) {
    if (std::isnan(score)) return "NaN";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(score));
    return buf;
}

std::string render_context(const std::vector<vectordb::SpreadHit>& hits) {
    std::string out;
    for (const auto& hit : hits) {
        if (!out.empty()) out += "\n\n";
        // Appended piece by piece: GCC 12 misreads "literal" + std::string chains at -O3.
        out.append("[id:").append(std::to_string(hit.node.id)).append(" ");
        out.append(vectordb::role_name(hit.role)).append(" score:").append(two_decimals(hit.score));
        out.append("]\n").append(hit.node.context);
        for (const auto& ref : hit.node.file_refs) {
            out.append("\n[source: ").append(ref.path);
            if (ref.line_start && ref.line_end)
                out.append(":")
                    .append(std::to_string(*ref.line_start))
                    .append("-")
                    .append(std::to_string(*ref.line_end));
            out.append("]");
        }
    }
    return out;
}

}  // namespace ekke::agent
