#include "platform/fatal.h"

#include <unistd.h>

#include <cstdarg>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "platform/console.h"

namespace ostrelo {

void fatalf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = vformatText(format, args);
    va_end(args);
    writeOut("\nERRO: " + message + "\n");
    // At once: everything went out through write(2) already, and the exit
    // handlers of the libraries would only free what the process drops
    // anyway, touching half a megabyte of their code on the way (the peak
    // resident memory of a failed download). A sanitizer build still checks
    // for leaks here, as its own exit handler would have.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    ::_exit(1);
}

}  // namespace ostrelo
