#include "platform/path.h"

#include <vector>

namespace ostrelo {

std::string cleanPath(std::string_view path) {
    if (path.empty()) {
        return ".";
    }
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> kept;
    size_t leadingUps = 0;  // ".." elements a relative path cannot drop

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
        if (element == "..") {
            if (!kept.empty()) {
                kept.pop_back();
            } else if (!rooted) {
                ++leadingUps;
            }
            continue;
        }
        kept.push_back(element);
    }

    std::string result;
    if (rooted) {
        result = "/";
    }
    for (size_t i = 0; i < leadingUps; ++i) {
        if (!result.empty() && result.back() != '/') {
            result += '/';
        }
        result += "..";
    }
    for (const std::string_view element : kept) {
        if (!result.empty() && result.back() != '/') {
            result += '/';
        }
        result.append(element);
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
