#include "platform/path.h"

#include <vector>

namespace ostrelo {

namespace {

// The elements of a path once "." and empty elements are dropped and each
// ".." has taken the element before it along. A relative path keeps the ".."
// elements it cannot drop, counted in `leadingUps`; a rooted one loses them.
std::vector<std::string_view> keptElements(std::string_view path, bool rooted, size_t& leadingUps) {
    std::vector<std::string_view> kept;
    leadingUps = 0;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view element = path.substr(pos, end - pos);
        pos = end + 1;
        if (element.empty() || element == ".") {
            continue;
        }
        if (element != "..") {
            kept.push_back(element);
        } else if (!kept.empty()) {
            kept.pop_back();
        } else if (!rooted) {
            ++leadingUps;
        }
    }
    return kept;
}

void appendElement(std::string& path, std::string_view element) {
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path.append(element);
}

}  // namespace

std::string cleanPath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    const bool rooted = path.front() == '/';
    size_t leadingUps = 0;
    const std::vector<std::string_view> kept = keptElements(path, rooted, leadingUps);

    std::string result = rooted ? "/" : "";
    for (size_t i = 0; i < leadingUps; ++i) {
        appendElement(result, "..");
    }
    for (const std::string_view element : kept) {
        appendElement(result, element);
    }
    return result.empty() ? "." : result;
}

std::string joinPath(std::span<const std::string_view> parts) {
    std::string joined;
    bool any = false;
    for (const std::string_view part : parts) {
        if (part.empty()) {
            continue;
        }
        if (any) {
            joined += '/';
        }
        joined.append(part);
        any = true;
    }
    return any ? cleanPath(joined) : std::string();
}

}  // namespace ostrelo
