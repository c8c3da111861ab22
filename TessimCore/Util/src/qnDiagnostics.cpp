/*
 * Turns text written in pieces into whole lines for the host's diagnostic channel. Both entry
 * points write to one stream per thread, whose buffer holds text until a flush, then hands on each
 * finished line without its newline and keeps the rest.
 */
#include "qnDiagnostics.h"

#include <Norv/Image/HostServices.h>

#include <cstdarg>
#include <cstdio>
#include <sstream>
#include <vector>

namespace {

// Collects text until a newline; text is kept per thread so that lines of workers never mix.
class LineBuffer : public std::stringbuf {
public:
    ~LineBuffer() override { sync(); }

protected:
    int sync() override
    {
        std::string text = str();
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            Norv::Image::hostServices().diagnostic(text.substr(start, end - start));
        str(text.substr(start));
        // Replacing the text puts the write position at its start, so without this seek the next
        // write would overwrite the kept tail: after "ab\ncd", a following "ef" must give "cdef".
        seekoff(0, std::ios_base::end, std::ios_base::out);
        return 0;
    }
};

struct ThreadStream {
    LineBuffer buffer;
    std::ostream stream{&buffer};
};

ThreadStream& threadStream()
{
    thread_local ThreadStream s;
    return s;
}

} // namespace

std::ostream& qnDiagnosticStream() { return threadStream().stream; }

void qnDiagnostic(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        std::vector<char> text(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        qnDiagnosticStream() << text.data() << std::flush;
    }
    va_end(args);
}
