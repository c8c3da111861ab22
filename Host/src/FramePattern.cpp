/*
 * Finds frame and view fields in a file name pattern and fills them in. One scanner, scan(), knows
 * the syntax and leaves the replacement text to its callbacks. The two queries run it only to note
 * whether a field turned up, so they agree with expandFileName on what counts as one.
 */
#include "ambrel/FramePattern.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace Ambrel {

namespace {

std::string padded(int frame, int digits)
{
    // The 16 spare bytes hold an int's 11 characters at most and the null; the resize then trims
    // to the length printed. Frame 7 with 4 digits gives "0007".
    std::string text(size_t(digits) + 16, '\0'); // a long run of '#' pads as far as it asks
    text.resize(size_t(std::snprintf(&text[0], text.size(), "%0*d", digits, frame)));
    return text;
}

// One pass over the pattern; the callbacks see each field as it is found.
template <class OnFrame, class OnView> std::string scan(const std::string& s, OnFrame onFrame, OnView onView)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '#') {
            size_t j = i;
            while (j < s.size() && s[j] == '#')
                ++j;
            out += onFrame(int(j - i));
            i = j;
            continue;
        }
        if (c == '%' && i + 1 < s.size()) {
            if (s[i + 1] == '%') {
                out += '%';
                i += 2;
                continue;
            }
            if (s[i + 1] == 'V' || s[i + 1] == 'v') {
                out += onView(s[i + 1] == 'V');
                i += 2;
                continue;
            }
            size_t j = i + 1;
            int digits = 0;
            // Held below the limit while counting, so a long run of digits cannot overflow.
            while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])))
                digits = std::min(digits * 10 + (s[j++] - '0'), 20);
            // 20 marks a width too large: "%19d" is a field, while "%20d" stays as written. "%d"
            // has width 0, so no padding.
            if (j < s.size() && s[j] == 'd' && digits < 20) {
                out += onFrame(digits);
                i = j + 1;
                continue;
            }
        }
        // An unmatched '%' is copied alone and scanning resumes right after it, so the '#' in
        // "%5x#" is still found.
        out += c;
        ++i;
    }
    return out;
}

} // namespace

bool hasFrameNumber(const std::string& pattern)
{
    bool found = false;
    scan(
        pattern,
        [&](int) {
            found = true;
            return std::string();
        },
        [](bool) { return std::string(); });
    return found;
}

bool hasViewName(const std::string& pattern)
{
    bool found = false;
    scan(
        pattern, [](int) { return std::string(); },
        [&](bool) {
            found = true;
            return std::string();
        });
    return found;
}

std::string expandFileName(const std::string& pattern, int frame, const std::string& view)
{
    // For the view "left", %V gives "left" and %v gives "l".
    return scan(
        pattern, [&](int digits) { return padded(frame, digits); },
        [&](bool whole) { return whole || view.empty() ? view : view.substr(0, 1); });
}

} // namespace Ambrel
