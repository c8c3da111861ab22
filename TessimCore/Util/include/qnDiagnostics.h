#pragma once
// The one way out for the library's progress and diagnostic lines: each whole line goes to
// the host's diagnostic channel (Norv::Image::HostServices::diagnostic), which `ambrel`
// shows on standard error and silences under -q, and which tests replace to capture them.
#include <ostream>
#include <string>

// printf-style text; lines are handed on as they complete (at each newline).
void qnDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A stream of the calling thread for `<<` text; a flush (std::endl) hands on the whole lines.
std::ostream& qnDiagnosticStream();
