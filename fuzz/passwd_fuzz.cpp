// Account lines as the account database prints them, in any shape: splitColon
// and accountFromPasswd.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/account.h"

using ostrelo::fuzz::require;

namespace {

// The ID a numeric field stands for: decimal digits only, within the type.
template <typename T>
std::optional<T> expectedId(std::string_view field) {
    // Without this check an empty field would skip the loop and come out as ID 0 rather than as no
    // ID.
    if (field.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after every digit, so value is within T before the next multiplication and, for
        // a 32-bit T, cannot wrap the 64-bit sum: "4294967296" is turned away at its last digit.
        // Leading zeros pass, "007" giving 7.
        if (value > std::numeric_limits<T>::max()) {
            return std::nullopt;
        }
    }
    return static_cast<T>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    const std::vector<std::string> fields = ostrelo::splitColon(line);
    size_t colons = 0;
    for (const char c : line) {
        colons += c == ':' ? 1 : 0;
    }
    // An empty line must still give one field, and "a::b" three, the middle one empty.
    require(fields.size() == colons + 1, "one field more than there are colons");
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) {
        require(fields[i].find(':') == std::string::npos, "no field holds a colon");
        if (i > 0) {
            joined += ':';
        }
        joined += fields[i];
    }
    // Together with the two checks above this leaves a single valid split: every byte kept, in
    // order, empty fields included.
    require(joined == line, "the fields joined with colons give the line back");

    const std::optional<ostrelo::Account> account = ostrelo::accountFromPasswd(line);
    require(account.has_value() == (fields.size() >= 6), "an account exactly from six fields on");
    if (account) {
        require(account->home == fields[5], "the home is the sixth field as it stands");
        // A field such as "-1" or "12x" makes expectedId return nullopt, so the account must still
        // exist, but without that ID.
        require(account->uid == expectedId<uid_t>(fields[2]),
                "the user ID is the third field when that is a decimal number in range");
        require(account->gid == expectedId<gid_t>(fields[3]),
                "the group ID is the fourth field when that is a decimal number in range");
    }
    return 0;
}
