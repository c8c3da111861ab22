#pragma once
// The viewer context that headless drawing calls record into (ViewerGL.h),
// per thread, for the pass that runs.
namespace Norv {
namespace Image {

class ViewerContext;

ViewerContext* drawingContext();

class DrawingInto {
public:
    explicit DrawingInto(ViewerContext* ctx);
    ~DrawingInto();
    DrawingInto(const DrawingInto&) = delete;
    DrawingInto& operator=(const DrawingInto&) = delete;

private:
    ViewerContext* previous_;
};

} // namespace Image
} // namespace Norv
