/*
 * Carries diagnostic text to the host, either streamed through a per-thread buffer or formatted
 * printf-style; both paths end in toHost.
 */
#include <libTessimVR/Base/qnDiagnostics.h>
#include <libTessimVR/Base/qnHostAdaptor.h>

#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <vector>

namespace {

// Hands its text on at every flush; one per thread, so that workers' text never mixes.
class PassOnBuffer : public std::stringbuf {
protected:
    int sync() override
    {
        const std::string text = str();
        if (!text.empty())
            Quennel::Diagnostics::toHost(text);
        // Without this reset the next flush would send the same text again.
        str(std::string());
        return 0;
    }
};

struct ThreadStream {
    PassOnBuffer buffer;
    std::ostream stream{&buffer};
    // unitbuf flushes after each insertion, so two chained << make two toHost calls.
    ThreadStream() { stream.setf(std::ios::unitbuf); }
};

} // namespace

std::ostream& qnDiagnosticStream()
{
    thread_local ThreadStream s;
    return s.stream;
}

void qnDiagnostic(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    // The measuring pass uses up its list; args stays fresh for the second.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // Empty output (0) and format errors (negative) send nothing.
    if (n > 0) {
        std::vector<char> text(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        Quennel::Diagnostics::toHost(std::string(text.data(), static_cast<std::size_t>(n)));
    }
    va_end(args);
}
