#pragma once
// The one way out for the library's progress and diagnostic text: it goes to the host's
// diagnostic channel (through the host adaptor, qnHostAdaptor.h), which `ambrel` shows on
// standard error and silences under -q, and which tests replace to capture it.
#include <ostream>
#include <string>

// printf-style text, handed on as it is (a line ends at its newline).
void qnDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A stream for `<<` text; each output operation is handed on at once.
std::ostream& qnDiagnosticStream();
