// What operators report (progress, messages, questions) shown on the terminal.
#pragma once

#include "ambrel/Progress.h"

#include <Norv/Image/HostServices.h>

#include <cstdio>
#include <mutex>
#include <string>

namespace Ambrel {

class ConsoleServices : public Norv::Image::HostServices {
public:
    // Headless, a question gets the answer set here: no unless told yes.
    // Quiet drops the libraries' diagnostic lines.
    ConsoleServices(TerminalProgress* progress, std::FILE* messages, bool answerYes = false, bool quiet = false)
        : progress_(progress), messages_(messages), answerYes_(answerYes), quiet_(quiet)
    {}

    void progressMessage(const Norv::Image::Op& op, const std::string& text) override;
    void progressFraction(const Norv::Image::Op& op, double fraction, int flags) override;
    void progressDismiss(const Norv::Image::Op& op) override;
    // Alerts and information go to the terminal; questions get the set answer.
    int message(const Norv::Image::Op& op, char type, const std::string& text) override;
    // Python buttons run in the embedded interpreter (see Scripting.h).
    bool runPythonScript(Norv::Image::Knob& knob, const std::string& script) override;
    // The libraries' progress and diagnostic text, a whole line at a time on the message
    // stream unless quiet; what is left of a line shows when the services go.
    void diagnostic(const std::string& text) override;
    ~ConsoleServices() override;

    // "WHO question: TEXT (answered no)" on the terminal; true for yes.
    bool ask(const std::string& who, const std::string& text);
    // A line of its own, beside the progress line.
    void print(const std::string& line);
    TerminalProgress* progress() const { return progress_; }

private:
    TerminalProgress* progress_;
    std::FILE* messages_;
    bool answerYes_;
    bool quiet_;
    std::mutex diagnosticMutex_;
    std::string pendingDiagnostic_;
};

} // namespace Ambrel
