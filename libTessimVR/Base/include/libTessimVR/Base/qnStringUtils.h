#pragma once
// String, environment and process helpers. None throws for bad input.
#include <cstddef>
#include <string>
#include <vector>

namespace Quennel {

// True and the value (possibly empty) when the variable exists; else false, value untouched.
bool getEnv(const std::string& name, std::string& value);
// The system's text for the calling thread's current errno; call it before any other system call.
std::string errnoText();
std::string errnoText(int errorCode);

int toLowerChar(int c);
int toUpperChar(int c);
std::string toLower(const std::string& text);
std::string toUpper(const std::string& text);

std::string trimLeft(const std::string& text);
std::string trimRight(const std::string& text);
std::string trim(const std::string& text);
std::string removeWhitespace(const std::string& text);
// One-character strings; empty when the text is empty or all white space.
std::string firstNonSpaceChar(const std::string& text);
std::string lastNonSpaceChar(const std::string& text);

// Maximal runs of characters not in `delimiters`. Note the order: delimiter set first.
std::vector<std::string> split(const std::string& delimiters, const std::string& text);

// Default float form, right-aligned in `width`, filled with '0' on the left (before a sign).
std::string formatPadded(int width, float value);
// vsnprintf: writes at most `size` bytes, returns the length the full text would have.
int formatString(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

int sleepMilliseconds(int milliseconds);
int getProcessId();

} // namespace Quennel
