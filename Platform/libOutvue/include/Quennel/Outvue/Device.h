// Base of every output device a device library creates. The library owns each device
// it is handed and deletes it through the virtual destructor.
#pragma once

#include <Quennel/Outvue/Types.h>

#include <cstdint>

namespace Quennel {
namespace Outvue {

class Device {
public:
    Device();
    virtual std::int32_t hostQueryA() { return 0; }
    virtual ~Device();
    virtual ErrorCode open(const VideoMode& mode, const PixelFormat& format) = 0;
    virtual void close() = 0;
    // Frame uploads: the frame number, the pixels, the picture's x and y origin, its width and
    // height, the row stride in bytes, and whether the first row is the top of the picture.
    virtual void displayFrameRGBA8(std::int64_t frame, const void* pixels, std::int32_t x, std::int32_t y,
                                   std::int32_t width, std::int32_t height, std::int32_t rowBytes,
                                   bool firstRowIsTop) = 0;
    virtual void displayFrameRGBA16F(std::int64_t frame, const void* pixels, std::int32_t x, std::int32_t y,
                                     std::int32_t width, std::int32_t height, std::int32_t rowBytes,
                                     bool firstRowIsTop) = 0;
    virtual void displayFrameRGBA32F(std::int64_t frame, const void* pixels, std::int32_t x, std::int32_t y,
                                     std::int32_t width, std::int32_t height, std::int32_t rowBytes,
                                     bool firstRowIsTop) = 0;
    virtual void displayFrameRGBA8B(std::int64_t frame, const void* pixels, std::int32_t x, std::int32_t y,
                                    std::int32_t width, std::int32_t height, std::int32_t rowBytes,
                                    bool firstRowIsTop) = 0;
    virtual void hostNotifyA() {}
    virtual void blank() = 0;
    virtual ErrorCode status() = 0;
    virtual void hostNotifyB() {}
    virtual std::int32_t hostQueryB() { return 0; }
    virtual void hostNotifyC() {}

    const VideoMode& currentMode() const { return currentMode_; }
    const PixelFormat& currentFormat() const { return currentFormat_; }

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

protected:
    VideoMode currentMode_;
    PixelFormat currentFormat_;

private:
    std::uint64_t serial_; // the library's own: which device this is, in creation order
};

} // namespace Outvue
} // namespace Quennel
