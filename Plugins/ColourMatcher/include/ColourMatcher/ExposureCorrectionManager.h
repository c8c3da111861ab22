#pragma once
// The colour matcher's keying, analysis and output knobs. The solved gains
// live in the gainsOutput colour knob, one split-off view per camera, keyed
// at every analysed frame, so the host saves and animates them. The manager
// is also the key-frame delegate through which the key list shows the
// analysis keys.
#include <array>
#include <functional>
#include <set>
#include <utility>

#include <Norv/Image/Knob.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/MetaKeyFrameDelegate.h>

namespace Norv {
namespace Image {
class Op;
}
} // namespace Norv

namespace Quennel {
namespace Research {

class ExposureCorrectionManager : public Norv::Image::MetaKeyFrameDelegate {
public:
    explicit ExposureCorrectionManager(Norv::Image::Op* owner) : owner_(owner) {}
    ~ExposureCorrectionManager() override = default;

    void knobs(Norv::Image::Knob_Callback f);
    // Always handled.
    bool knobChanged(Norv::Image::Knob* k);

    void resetGains();
    void storeGains(float r, float g, float b, int view, double frame);
    std::array<float, 3> gainsAt(int view, double frame) const;
    bool hasGainsForView(int view) const;
    float globalExposure() const;
    int matchType() const { return matchType_; }
    void enableOutputs(bool on);
    void ensureAnalysisKey();
    void keyAll();
    bool deleteAllKeys();
    // The frames every connected input covers; (1, 1) without inputs.
    std::pair<int, int> inputFrameRange() const;
    // Called by resetGains: the owner forgets the results of earlier analyses.
    void setResetCallback(std::function<void()> callback) { onReset_ = std::move(callback); }

    void getKeyFrames(void* ignored, std::set<float>& frames) override;
    void keyFrameAction(void* ignored, int action) override;

private:
    Norv::Image::Knob* knob(const char* name) const;
    void setAllViews(Norv::Image::Knob* k, double value) const;
    void clearKeysAllViews(Norv::Image::Knob* k) const;

    int matchType_ = 0;
    int analysisKeyframe_ = 0;
    int analysisKeyStep_ = 500;
    bool hasGains_ = false;
    float globalExposure_ = 0.0f;
    float gains_[3] = {1.0f, 1.0f, 1.0f};
    Norv::Image::Op* owner_;
    std::function<void()> onReset_;
};

} // namespace Research
} // namespace Quennel
