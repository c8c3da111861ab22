// ModifyMetaData: sets, replaces and erases metadata keys, so that a rig
// described elsewhere can be brought into the metadata stream.
#include "BuiltinOps.h"

#include "ambrel/MetaDataText.h"

#include <Norv/Image/Knobs.h>
#include <Norv/Image/NoIop.h>

#include <mutex>
#include <ostream>

namespace Ambrel {

using namespace Norv::Image;

namespace {

// Lines of metadata text (see MetaDataText.h); a text that does not parse is
// refused when it is set, so a bad script fails at load, naming the knob.
class MetaDataTextKnob : public Knob {
public:
    MetaDataTextKnob(Knob_Closure* cb, const char* name, const char* label) : Knob(cb, name, label) {}

    const char* Class() const override { return "MetaDataTextKnob"; }

    bool to_script(std::ostream& os, const OutputContext*, bool) const override
    {
        os << text_;
        return true;
    }
    bool from_script(const char* text) override
    {
        const std::string t = text ? text : "";
        try {
            MetaData::Bundle scratch;
            applyMetaDataText(t, scratch);
        } catch (const MetaDataTextError& e) {
            lastError_ = e.what();
            return false;
        }
        lastError_.clear();
        if (t != text_) {
            text_ = t;
            valueChanged();
        }
        return true;
    }
    bool not_default() const override { return !text_.empty(); }
    std::string get_text() const override { return text_; }
    bool set_text(const char* text) override { return from_script(text); }
    void append(Hash& hash, const OutputContext*) override { hash.append(text_); }
    void store(void* data, const OutputContext&) override
    {
        if (data)
            *static_cast<std::string*>(data) = text_;
    }

private:
    std::string text_;
};

class ModifyMetaDataOp : public NoIop {
public:
    explicit ModifyMetaDataOp(Node* node) : NoIop(node) {}

    const char* Class() const override { return "ModifyMetaData"; }
    const char* node_help() const override
    {
        return "Changes the metadata that passes through. One line per key: 'key = value' sets it (one whole "
               "number is an int, other numbers doubles, several numbers an array of doubles, anything else "
               "text; 'key = int 1 2', 'key = double 1' or 'key = string 12' fix the type), 'erase key' "
               "removes it, '#' starts a comment. 'clear' starts from no metadata instead of the input's.";
    }
    int minimum_inputs() const override { return 0; }

    void knobs(Knob_Callback f) override
    {
        MakeCustomKnob<MetaDataTextKnob>(f, &text_, "metadata", "metadata");
        Bool_knob(f, &clear_, "clear", "clear input metadata");
    }

    const MetaData::Bundle& _fetchMetaData(const char* key) override
    {
        MetaData::Bundle b;
        if (!clear_ && input(0))
            b = input(0)->fetchMetaData(key);
        try {
            applyMetaDataText(text_, b);
        } catch (const MetaDataTextError& e) {
            error("%s", e.what());
        }
        // Callers hold the reference: replace the bundle only when it changed.
        std::lock_guard<std::mutex> lock(mutex_);
        if (b != bundle_)
            bundle_ = b;
        return bundle_;
    }

private:
    std::string text_;
    bool clear_ = false;
    std::mutex mutex_;
    MetaData::Bundle bundle_;
};

} // namespace

Op* buildModifyMetaData(Node* node) { return new ModifyMetaDataOp(node); }

} // namespace Ambrel
