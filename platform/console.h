// Console output. Everything goes to standard output, written at once with no
// buffering, so that our lines keep their order relative to the output of the
// commands we start and a progress line without a line end shows immediately.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelo {

// printf-style formatting into a text.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformatText(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Writes the text to standard output in a single write where possible.
void writeOut(std::string_view text);

// Formats and writes to standard output.
void printOut(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An argument list in its plain form: items separated by single blanks inside
// square brackets, as in [-i x.deb].
std::string formatList(const std::vector<std::string>& items);

// The warning for a failed outside command: "aviso: NAME [ARGS]: ERROR\n".
std::string warningLine(const std::string& name, const std::vector<std::string>& args,
                        const std::string& error);

}  // namespace ostrelo
