/*
 * Small helpers for text, environment variables, error messages and sleeping. The text functions
 * leave their input alone and return a new string, which is empty when nothing remains.
 */
#include <libTessimVR/Base/qnStringUtils.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>

#include <unistd.h>

namespace Quennel {
namespace {

// The cast matters: std::isspace is undefined for a negative char, which bytes above 127 become
// where char is signed.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The trim set is fixed, independent of the locale.
const char kTrimSet[] = " \t\f\v\n\r";

} // namespace

// Returns true with an empty value for a variable that is set but empty; if it is missing, value
// keeps its old content.
bool getEnv(const std::string& name, std::string& value)
{
    const char* found = std::getenv(name.c_str());
    if (!found)
        return false;
    value = found;
    return true;
}

// Reads errno at the moment of the call, so nothing that may change it should run in between.
std::string errnoText() { return errnoText(errno); }

std::string errnoText(int errorCode)
{
    char buffer[256];
    // The GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(errorCode, buffer, sizeof buffer);
    return text ? text : "";
}

// As with std::tolower, c must be EOF or fit an unsigned char.
int toLowerChar(int c) { return std::tolower(c); }
int toUpperChar(int c) { return std::toupper(c); }

std::string toLower(const std::string& text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string toUpper(const std::string& text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string trimLeft(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(kTrimSet);
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string trimRight(const std::string& text)
{
    const std::size_t last = text.find_last_not_of(kTrimSet);
    // Adding one turns the index of the last kept character into a length.
    return last == std::string::npos ? std::string() : text.substr(0, last + 1);
}

std::string trim(const std::string& text) { return trimRight(trimLeft(text)); }

std::string removeWhitespace(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // This test follows the C locale, unlike the fixed set the trim functions use.
        if (!isSpace(c))
            out += c;
    }
    return out;
}

std::string firstNonSpaceChar(const std::string& text)
{
    for (char c : text) {
        if (!isSpace(c))
            return std::string(1, c);
    }
    return std::string();
}

std::string lastNonSpaceChar(const std::string& text)
{
    for (auto it = text.rbegin(); it != text.rend(); ++it) {
        if (!isSpace(*it))
            return std::string(1, *it);
    }
    return std::string();
}

// Each character of delimiters separates on its own, and runs of them yield no empty parts:
// splitting ",a,;b" at ",;" gives "a" and "b".
std::vector<std::string> split(const std::string& delimiters, const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        const std::size_t stop = text.find_first_of(delimiters, start);
        parts.push_back(text.substr(start, stop == std::string::npos ? std::string::npos : stop - start));
        if (stop == std::string::npos)
            break;
        start = text.find_first_not_of(delimiters, stop);
    }
    return parts;
}

std::string formatPadded(int width, float value)
{
    std::ostringstream out;
    // The width is a minimum: -1.5 at width 6 becomes "00-1.5", and longer text is not cut.
    out << std::setfill('0') << std::setw(width) << value; // the fill goes before a sign
    return out.str();
}

int formatString(char* buffer, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Returns the length the full text needs, so a result of size or more means it was cut; a
    // negative one means an error.
    const int length = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return length;
}

// A negative count would wrap into a sleep of more than an hour: it sleeps not at all.
int sleepMilliseconds(int milliseconds)
{
    // 64-bit, since 5,000,000 ms is 5,000,000,000 microseconds, more than 32 bits hold. Such
    // values are capped at about 71 minutes.
    const long long micros = milliseconds > 0 ? static_cast<long long>(milliseconds) * 1000 : 0;
    return usleep(static_cast<useconds_t>(micros > 0xFFFFFFFFLL ? 0xFFFFFFFFLL : micros));
}

int getProcessId() { return static_cast<int>(getpid()); }

} // namespace Quennel
