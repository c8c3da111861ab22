// Base of the tests' own source operators: no inputs, and a picture of a size and
// channels the subclass decides in _validate. The subclass names its class, adds
// its knobs and fills the rows. Header only: its users link the host SDK already.
#pragma once

#include <Norv/Image/Format.h>
#include <Norv/Image/Iop.h>

namespace TessimTest {

class PictureSource : public Norv::Image::Iop {
public:
    explicit PictureSource(Norv::Image::Node* node) : Iop(node) {}
    int minimum_inputs() const override { return 0; }
    int maximum_inputs() const override { return 0; }

protected:
    // width x height from (0, 0), the format being that size too.
    void setPicture(int width, int height, const Norv::Image::ChannelSet& channels)
    {
        pictureFormat_ = Norv::Image::Format::add(Norv::Image::Format(width, height));
        info_ = Norv::Image::IopInfo();
        info_.set(0, 0, width, height);
        info_.format(*pictureFormat_);
        info_.full_size_format(*pictureFormat_);
        info_.channels(channels);
    }

private:
    const Norv::Image::Format* pictureFormat_ = nullptr;
};

} // namespace TessimTest
