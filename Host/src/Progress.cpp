/*
 * Shows the progress of a task made of counted steps, each with a fraction from 0 to 1. On a
 * terminal one line is redrawn in place; on other output whole lines are printed when a step ends
 * and, if asked for, within steps. begin() resets the state, update() and stepDone() advance it,
 * and end() finishes the open line. One mutex guards the shared state, so lineLocked() and show()
 * expect the caller to hold it.
 */
#include "ambrel/Progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace Ambrel {

TerminalProgress::TerminalProgress(std::FILE* out, bool enabled)
    : out_(out), enabled_(enabled && out), terminal_(out && ::isatty(::fileno(out)))
{}

TerminalProgress::~TerminalProgress() { end(); }

void TerminalProgress::begin(const std::string& task, int steps)
{
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = task;
    steps_ = std::max(steps, 1);
    done_ = 0;
    fraction_ = 0.0;
    message_.clear();
    show(true);
}

void TerminalProgress::update(double fraction, const std::string& message)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // NaN or an infinity keeps the last fraction, while the message may still change.
    if (std::isfinite(fraction))
        fraction_ = std::clamp(fraction, 0.0, 1.0);
    if (!message.empty())
        message_ = message;
    show(false);
    if (enabled_ && !terminal_ && linesWithinStep_) {
        const std::string line = lineLocked();
        if (line != lastLine_) {
            std::fprintf(out_, "%s\n", line.c_str());
            std::fflush(out_);
            lastLine_ = line;
        }
    }
}

void TerminalProgress::linesWithinStep(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    linesWithinStep_ = on;
}

void TerminalProgress::stepDone(const std::string& what)
{
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = std::min(done_ + 1, steps_);
    fraction_ = 0.0;
    message_ = what;
    if (enabled_ && !terminal_)
        std::fprintf(out_, "%s\n", lineLocked().c_str());
    show(true);
}

void TerminalProgress::end()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled_ && terminal_ && lineOpen_) {
        std::fputc('\n', out_);
        std::fflush(out_);
    }
    lineOpen_ = false;
}

void TerminalProgress::note(const std::string& line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!out_)
        return;
    if (enabled_ && terminal_ && lineOpen_)
        std::fputs("\r\033[K", out_);
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
    if (lineOpen_)
        show(true);
}

std::string TerminalProgress::currentLine() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lineLocked();
}

std::string TerminalProgress::lineLocked() const
{
    // With 1 of 4 steps done and a fraction of 0.5 this is 1.5 / 4 = 0.375, shown as 37%. The tiny
    // addend keeps 0.29 * 100, which is 28.999999999999996 in doubles, from showing as 28.
    const double whole = steps_ > 0 ? (done_ + fraction_) / steps_ : 0.0;
    char pct[16];
    std::snprintf(pct, sizeof pct, "%3d%%", int(std::floor(whole * 100.0 + 1e-9)));
    std::string line = std::string("[") + pct + "] " + task_;
    if (steps_ > 1)
        line += " " + std::to_string(done_) + "/" + std::to_string(steps_);
    if (!message_.empty())
        line += ": " + message_;
    return line;
}

void TerminalProgress::show(bool force)
{
    if (!enabled_ || !terminal_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - lastShown_ < std::chrono::milliseconds(100))
        return;
    lastShown_ = now;
    std::string line = lineLocked();
    // A carriage return reaches only the start of the current terminal row, so wrapped text would
    // be left behind.
    if (line.size() > 100)
        line.resize(100);
    std::fprintf(out_, "\r%s\033[K", line.c_str());
    std::fflush(out_);
    lineOpen_ = true;
}

} // namespace Ambrel
