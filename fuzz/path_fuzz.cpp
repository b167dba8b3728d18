// Path joining and lexical cleaning over any texts: joinPath and cleanPath.
// The input holds up to four parts separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "platform/path.h"

using ostrelo::cleanPath;
using ostrelo::joinPath;
using ostrelo::fuzz::require;

namespace {

// Splits at every slash and keeps empty elements: "a//b" gives "a", "" and "b", and an empty path
// gives one empty element. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> elementsOf(std::string_view path) {
    std::vector<std::string_view> elements;
    size_t start = 0;
    // The bound includes path.size() so that a trailing slash yields a last empty element; after
    // the final element start is size + 1, which ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        elements.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return elements;
}

// What any cleaned path looks like.
void requireClean(const std::string& path) {
    require(!path.empty(), "a cleaned path is never empty");
    require(cleanPath(path) == path, "cleaning is idempotent");
    require(path.find("//") == std::string::npos, "no repeated slash");
    require(path == "/" || path.back() != '/', "no trailing slash except for the root");
    const bool rooted = path.front() == '/';
    const std::string_view view(path);
    // The root's slash is cut off first, or it would add an empty element in front.
    const std::vector<std::string_view> elements = elementsOf(rooted ? view.substr(1) : view);
    bool named = false;  // a name element has been seen
    for (const std::string_view element : elements) {
        require(element != "." || path == ".", "no \".\" element except the path \".\" itself");
        if (element == "..") {
            require(!rooted, "no \"..\" in a rooted path");
            // "../../a" passes, since named is still false at both "..", while "a/.." fails
            // because "a" has set it.
            require(!named, "\"..\" only at the start of a relative path");
        } else {
            named = true;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    std::vector<std::string_view> parts;
    size_t start = 0;
    // Three cuts at most, so the fourth part keeps any further NUL bytes.
    while (parts.size() < 3) {
        const size_t nul = input.find('\0', start);
        if (nul == std::string_view::npos) {
            break;
        }
        parts.push_back(input.substr(start, nul - start));
        start = nul + 1;
    }
    // Added even when empty, so parts[0] exists for every input, the empty one included.
    parts.push_back(input.substr(start));

    requireClean(cleanPath(input));

    const std::string path = joinPath(parts);
    const std::string_view* first = nullptr;
    for (const std::string_view& part : parts) {
        if (!part.empty()) {
            first = &part;
            break;
        }
    }
    if (first == nullptr) {
        require(path.empty(), "joining only empty texts gives the empty text");
    } else {
        requireClean(path);
        // Empty parts do not count: "", "/a", "b" must give a rooted path, although the first part
        // has no slash.
        require((path.front() == '/') == (first->front() == '/'),
                "rooted exactly when the first non-empty part is");
    }

    // The configuration directory below any home: the cleaned home, then
    // ".config/rustdesk".
    const std::string configDir = joinPath({parts[0], ".config", "rustdesk"});
    const std::string home = parts[0].empty() ? "." : cleanPath(parts[0]);
    // Plain appending would give "./.config/rustdesk" for "." and "//.config/rustdesk" for "/",
    // neither of them clean, so both homes have their own case.
    const std::string expected = home == "."   ? ".config/rustdesk"
                                 : home == "/" ? "/.config/rustdesk"
                                               : home + "/.config/rustdesk";
    require(configDir == expected, "the configuration directory lies right below the home");
    return 0;
}
