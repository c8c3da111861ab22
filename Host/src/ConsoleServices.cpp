/*
 * Answers the requests of operators on a console: progress goes to the progress display, questions
 * get the answer fixed at the start, and text goes through print() to the display or else to the
 * message stream.
 */
#include "ambrel/ConsoleServices.h"

#include "ambrel/Scripting.h"

#include <Norv/Image/Op.h>

#include <cmath>

namespace Ambrel {

// NAN stands for "no fraction known": only the text is new.
void ConsoleServices::progressMessage(const Norv::Image::Op&, const std::string& text)
{
    if (progress_)
        progress_->update(NAN, text);
}

void ConsoleServices::progressFraction(const Norv::Image::Op&, double fraction, int)
{
    if (progress_)
        progress_->update(fraction);
}

void ConsoleServices::progressDismiss(const Norv::Image::Op&) {}

// With a progress display the line goes through it and not straight to the stream; with neither,
// it is dropped.
void ConsoleServices::print(const std::string& line)
{
    if (progress_) {
        progress_->note(line);
    } else if (messages_) {
        std::fprintf(messages_, "%s\n", line.c_str());
        std::fflush(messages_);
    }
}

bool ConsoleServices::ask(const std::string& who, const std::string& text)
{
    print(who + " question: " + text + (answerYes_ ? " (answered yes)" : " (answered no)"));
    return answerYes_;
}

int ConsoleServices::message(const Norv::Image::Op& op, char type, const std::string& text)
{
    const std::string name = op.node_name().empty() ? std::string(op.Class()) : op.node_name();
    // Text from operators is shown as it stands.
    if (type == '?')
        return ask(name, text) ? 1 : 0;
    print(name + (type == '!' ? " alert: " : " message: ") + text);
    return 1;
}

void ConsoleServices::diagnostic(const std::string& text)
{
    if (quiet_)
        return;
    // Held while printing too, so lines from several threads don't mix. Text may come in pieces:
    // "ab\nc" prints "ab" and keeps "c" until its line end arrives.
    std::lock_guard<std::mutex> lock(diagnosticMutex_);
    pendingDiagnostic_ += text;
    size_t start = 0;
    for (size_t end; (end = pendingDiagnostic_.find('\n', start)) != std::string::npos; start = end + 1)
        print(pendingDiagnostic_.substr(start, end - start));
    pendingDiagnostic_.erase(0, start);
}

// Prints a last line that had no line end; the progress display must still exist then.
ConsoleServices::~ConsoleServices()
{
    if (!pendingDiagnostic_.empty())
        print(pendingDiagnostic_);
}

bool ConsoleServices::runPythonScript(Norv::Image::Knob& knob, const std::string& script)
{
    return runButtonScript(knob, script, *this);
}

} // namespace Ambrel
