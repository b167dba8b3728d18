#include "platform/console.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "platform/fd.h"

namespace ostrelo {

std::string vformatText(const char* format, va_list args) {
    char small[256];
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0) {
        return {};
    }
    const auto length = static_cast<size_t>(needed);
    if (length < sizeof small) {
        return std::string(small, length);
    }
    std::string text(length + 1, '\0');
    if (std::vsnprintf(text.data(), text.size(), format, args) != needed) {
        return {};
    }
    text.resize(length);
    return text;
}

std::string formatText(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformatText(format, args);
    va_end(args);
    return text;
}

void writeOut(std::string_view text) {
    // Nowhere is left to report a console that is gone.
    (void)writeAll(STDOUT_FILENO, text, "stdout");
}

void printOut(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vformatText(format, args);
    va_end(args);
    writeOut(text);
}

std::string formatList(const std::vector<std::string>& items) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += ' ';
        }
        text += items[i];
    }
    text += ']';
    return text;
}

std::string warningLine(const std::string& name, const std::vector<std::string>& args,
                        const std::string& error) {
    return "aviso: " + name + " " + formatList(args) + ": " + error + "\n";
}

}  // namespace ostrelo
