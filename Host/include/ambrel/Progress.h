// Progress of long renders on the terminal.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace Ambrel {

// On a terminal one line is rewritten in place, at most ten times a second;
// elsewhere (a log file, a pipe) only each finished step gets a line, unless
// lines within a step are asked for. Safe to call from render threads.
class TerminalProgress {
public:
    explicit TerminalProgress(std::FILE* out, bool enabled = true);
    ~TerminalProgress();

    // A task of `steps` steps ("Write1", 3 frames).
    void begin(const std::string& task, int steps);
    // Within the current step: an operator's progress text and fraction.
    void update(double fraction, const std::string& message = "");
    void stepDone(const std::string& what);
    void end();
    // Elsewhere than on a terminal, also a line each time the whole percent
    // or the message moves (a press: one long step).
    void linesWithinStep(bool on);
    // A line of its own (an operator's message) without garbling the
    // progress line; goes to the stream even when progress is off.
    void note(const std::string& line);

    // The line as it would be shown; for tests.
    std::string currentLine() const;

private:
    void show(bool force);
    std::string lineLocked() const;

    std::FILE* out_;
    bool enabled_;
    bool terminal_;
    mutable std::mutex mutex_;
    std::string task_, message_;
    int steps_ = 0, done_ = 0;
    double fraction_ = 0.0;
    bool lineOpen_ = false;
    bool linesWithinStep_ = false;
    std::string lastLine_;
    std::chrono::steady_clock::time_point lastShown_{};
};

} // namespace Ambrel
