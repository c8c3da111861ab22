#include <Tracker/TrackSteps.h>

#include <cstdio>

namespace Norv {
namespace Image {

int patternLevelCount(int width, int height)
{
    int n = 1;
    while (width >= 10 && height >= 10) {
        width /= 2;
        height /= 2;
        ++n;
    }
    return n > 1 ? n - 1 : 1;
}

std::string matchErrorText(double error)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%.3g", error);
    std::string text = digits;
    // Replacing the second character, as once done, garbled 1.5 into "e=.5".
    if (text.compare(0, 2, "0.") == 0)
        text.erase(0, 1);
    else if (text.compare(0, 3, "-0.") == 0)
        text.erase(1, 1);
    return "e=" + text;
}

int warpParameterCount(int warp)
{
    static const int counts[] = {2, 3, 3, 4, 6};
    return warp >= 0 && warp <= 4 ? counts[warp] : 0;
}

} // namespace Image
} // namespace Norv
