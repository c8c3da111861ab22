// An X server of the test process's own (Xvfb on a display it finds free), so that tests
// that open windows run side by side without sharing a display.
#pragma once

#include <string>

namespace TessimTest {

class XServer {
public:
    // Starts Xvfb with one 1920 x 1080 screen of 24 bits; ok() tells whether it runs.
    XServer();
    // Stops it.
    ~XServer();
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return !display_.empty(); }
    const std::string& display() const { return display_; } // ":N"
    const std::string& error() const { return error_; }
    // DISPLAY, and what Qt and Mesa need to draw there in software.
    void exportEnvironment() const;

private:
    int pid_ = -1;
    std::string display_;
    std::string error_;
};

} // namespace TessimTest
