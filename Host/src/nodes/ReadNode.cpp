// Read: pictures from files, one per frame of a numbered sequence.
#include "BuiltinOps.h"

#include "ambrel/BuiltinNodes.h"
#include "ambrel/FramePattern.h"
#include "ambrel/ImageFile.h"

#include <Norv/Image/Format.h>
#include <Norv/Image/ImagePlane.h>
#include <Norv/Image/Iop.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Row.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace Ambrel {

using namespace Norv::Image;

namespace {

// Decoded files shared by the Read objects that need them at once: the
// views of one multi-view file are asked for by one object per view. Held
// weakly, so a file goes when the last object lets go of it.
std::mutex sharedMutex;
std::map<std::string, std::weak_ptr<const ImageFile>> sharedFiles;

std::string sharedKey(const std::string& path)
{
    std::error_code ec;
    const auto stamp = std::filesystem::last_write_time(path, ec);
    return path + '\n' + (ec ? std::string() : std::to_string(stamp.time_since_epoch().count()));
}

// The file as another object decoded it, if one still holds it.
std::shared_ptr<const ImageFile> findShared(const std::string& key)
{
    std::lock_guard<std::mutex> lock(sharedMutex);
    for (auto it = sharedFiles.begin(); it != sharedFiles.end();)
        it = it->second.expired() ? sharedFiles.erase(it) : std::next(it);
    auto it = sharedFiles.find(key);
    return it == sharedFiles.end() ? nullptr : it->second.lock();
}

std::shared_ptr<const ImageFile> loadShared(const std::string& path)
{
    const std::string key = sharedKey(path);
    if (auto live = findShared(key))
        return live;
    auto image = std::make_shared<const ImageFile>(readImageFile(path));
    std::lock_guard<std::mutex> lock(sharedMutex);
    sharedFiles[key] = image;
    return image;
}

bool sameShape(const ImageView& a, const ImageView& b)
{
    return a.width == b.width && a.height == b.height && a.channels == b.channels;
}

class ReadOp : public Iop, public FrameData {
public:
    explicit ReadOp(Node* node) : Iop(node) {}

    const char* Class() const override { return "Read"; }
    const char* node_help() const override
    {
        return "Reads EXR (views and layers), PNG, JPEG, TIFF and HDR files. A frame number in the file name "
               "(%04d or ####) reads a sequence; with 'hold' on, frames outside first..last read the nearest "
               "end. %V in the name stands for the view's name.";
    }
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }

    void knobs(Knob_Callback f) override
    {
        String_knob(f, &file_, "file", "file");
        Tooltip(f, "Picture file; %04d or #### stand for the frame number, %V for the view name.");
        Int_knob(f, &first_, "first", "first frame");
        Int_knob(f, &last_, "last", "last frame");
        Bool_knob(f, &hold_, "hold", "hold frames outside first..last");
        Tooltip(f, "Frames before first read the first frame, frames after last the last.");
    }

    void _validate(bool) override
    {
        info_ = IopInfo();
        view_ = nullptr;
        handedOver_ = false;
        decodeFailed_ = false;
        map_.clear();
        metadata_.clear();
        if (file_.empty()) {
            error("%s", "no file name");
            return;
        }
        int frame = int(std::lround(outputContext().frame()));
        if (hold_ && first_ <= last_)
            frame = std::clamp(frame, first_, last_);
        const std::string viewName = OutputContext::viewname(outputContext().view());
        const std::string path = expandFileName(file_, frame, viewName);
        // Only the header now: the pixels are decoded when they are asked for, straight into
        // the plane when one plane takes the whole picture.
        try {
            if (!header_ || path != path_) {
                auto header = std::make_shared<const ImageFile>(readImageHeader(path));
                std::lock_guard<std::mutex> lock(imageMutex_);
                header_ = std::move(header);
                image_.reset();
                path_ = path;
            }
        } catch (const ImageFileError& e) {
            std::lock_guard<std::mutex> lock(imageMutex_);
            header_.reset();
            image_.reset();
            path_.clear();
            error("%s", e.what());
            return;
        }
        viewName_ = viewName;
        view_ = viewOf(*header_);

        const Format* format = Format::add(Format(view_->width, view_->height, header_->pixelAspect));
        info_.format(*format);
        info_.full_size_format(*format);
        info_.set(0, 0, view_->width, view_->height);
        ChannelSet channels;
        for (size_t i = 0; i < view_->channels.size(); ++i) {
            const Channel c = channelForFileName(view_->channels[i]);
            if (c == Chan_Black || channels.contains(c))
                continue;
            channels += c;
            map_.emplace_back(c, int(i));
        }
        // A grey picture (Y, or Y and A) is shown in red, green and blue.
        const auto grey = std::find(view_->channels.begin(), view_->channels.end(), "Y");
        if (grey != view_->channels.end() && (channels & ChannelSet(Mask_RGB)).empty())
            for (Channel c : {Chan_Red, Chan_Green, Chan_Blue}) {
                channels += c;
                map_.emplace_back(c, int(grey - view_->channels.begin()));
            }
        info_.channels(channels);
        info_.first_frame(first_ <= last_ ? first_ : frame);
        info_.last_frame(first_ <= last_ ? last_ : frame);

        metadata_.setData("input/filename", path);
        metadata_.setData("input/width", view_->width);
        metadata_.setData("input/height", view_->height);
        metadata_.setData("input/frame", frame);
        if (!view_->name.empty())
            metadata_.setData("input/view", view_->name);
        if (header_->sourceType != SampleType::Automatic)
            metadata_.setData("input/sampletype", sampleTypeName(header_->sourceType));
    }

    void engine(int y, int x, int r, ChannelSet channels, Row& row) override
    {
        // Held for the row: a plane taken by another thread may let go of the file meanwhile.
        const std::shared_ptr<const ImageFile> image = decoded();
        const ImageView* view = image ? viewOf(*image) : nullptr;
        for (Channel c : channels) {
            float* out = row.writable(c);
            const int component = componentOf(c);
            if (component < 0 || !view || y < 0 || y >= view->height) {
                std::fill(out + x, out + r, 0.0f);
                continue;
            }
            const size_t n = view->channels.size();
            const float* line = view->row(y);
            for (int X = x; X < r; ++X)
                out[X] = (X >= 0 && X < view->width) ? line[size_t(X) * n + component] : 0.0f;
        }
    }

    // A consumer that takes the whole picture in one plane keeps it: the file is decoded
    // straight into that plane, or, when another object had decoded it already, the decoded
    // file is let go of once copied. Asked again, the file is read anew, and then kept.
    void fetchPlane(ImagePlane& plane) override
    {
        Iop::fetchPlane(plane);
        std::lock_guard<std::mutex> lock(imageMutex_);
        if (handedOver_ || !image_ || aborted() || !wholePicture(plane))
            return;
        handedOver_ = true;
        image_.reset();
    }

    const MetaData::Bundle& _fetchMetaData(const char*) override { return metadata_; }

    void releaseFrame() override
    {
        std::lock_guard<std::mutex> lock(imageMutex_);
        view_ = nullptr;
        header_.reset();
        image_.reset();
        path_.clear();
        invalidate();
    }

protected:
    void fetchRows(ImagePlane& plane, const Box& inside, const ChannelSet& have) override
    {
        if (wholePicture(plane) && decodeInto(plane))
            return;
        Iop::fetchRows(plane, inside, have);
    }

private:
    const ImageView* viewOf(const ImageFile& image) const
    {
        const ImageView* v = image.view(viewName_);
        return v ? v : &image.views.front();
    }

    bool wholePicture(const ImagePlane& plane) const
    {
        return plane.bounds().contains(info_.box()) && plane.channels().contains(info_.channels());
    }

    // The file decoded into the plane (zeroed, over the whole picture) without a decoded
    // copy of it; once a frame. False when the file's kind or a decoded copy already at hand
    // sends the plane through the rows instead.
    bool decodeInto(ImagePlane& plane)
    {
        std::shared_ptr<const ImageFile> header;
        std::string path;
        {
            std::lock_guard<std::mutex> lock(imageMutex_);
            if (handedOver_ || image_ || !header_ || path_.empty())
                return false;
            if ((image_ = findShared(sharedKey(path_)))) {
                if (sameShape(*viewOf(*image_), *view_))
                    return false;
                image_.reset();
            }
            handedOver_ = true;
            header = header_;
            path = path_;
        }
        float* data = plane.writableData();
        const Box& b = plane.bounds();
        std::vector<ChannelTarget> targets;
        for (const auto& [channel, component] : map_) {
            const int z = plane.chanNo(channel);
            if (z < 0)
                continue;
            // Host row 0 and column 0 of the picture in the plane.
            float* origin = data + size_t(-b.x()) * plane.colStride() + size_t(-b.y()) * plane.rowStride() +
                            size_t(z) * plane.chanStride();
            targets.push_back(
                {component, origin, std::ptrdiff_t(plane.colStride()), std::ptrdiff_t(plane.rowStride())});
        }
        if (readImageInto(path, *viewOf(*header), targets))
            return true;
        std::lock_guard<std::mutex> lock(imageMutex_);
        handedOver_ = false;
        return false;
    }

    // The decoded file, read on first use (again if a whole-picture plane let go of it). It
    // must still be the picture the header described.
    std::shared_ptr<const ImageFile> decoded()
    {
        std::lock_guard<std::mutex> lock(imageMutex_);
        if (!image_ && !path_.empty() && view_ && !decodeFailed_) {
            try {
                auto image = loadShared(path_);
                if (!sameShape(*viewOf(*image), *view_))
                    throw ImageFileError(path_ + ": the file changed while it was being read");
                image_ = std::move(image);
            } catch (const ImageFileError& e) {
                decodeFailed_ = true;
                error("%s", e.what());
            }
        }
        return image_;
    }

    int componentOf(Channel c) const
    {
        for (const auto& [channel, component] : map_)
            if (channel == c)
                return component;
        return -1;
    }

    std::string file_;
    int first_ = 1, last_ = 1;
    bool hold_ = false;
    std::string path_;
    std::string viewName_;
    std::mutex imageMutex_;                   // header_, image_ and the flags once validated
    std::shared_ptr<const ImageFile> header_; // views without pixels
    std::shared_ptr<const ImageFile> image_;  // decoded, when rows asked for it
    const ImageView* view_ = nullptr;         // in header_
    bool handedOver_ = false;                 // a whole-picture plane took the file this frame
    bool decodeFailed_ = false;
    std::vector<std::pair<Channel, int>> map_;
    MetaData::Bundle metadata_;
};

} // namespace

Op* buildRead(Node* node) { return new ReadOp(node); }

} // namespace Ambrel
