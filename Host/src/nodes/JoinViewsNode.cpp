// JoinViews: one input per view; the output at view v is the input of v.
#include "BuiltinOps.h"

#include <Norv/Image/Iop.h>
#include <Norv/Image/Knobs.h>
#include <Norv/Image/Row.h>

#include <cstdio>
#include <sstream>

namespace Ambrel {

using namespace Norv::Image;

namespace {

// _validate picks one input for the current view and keeps it in source_ and sourceOp_. _request,
// engine and _fetchMetaData then read only sourceOp_, so what they deliver depends on the last
// validation.
class JoinViewsOp : public Iop {
public:
    explicit JoinViewsOp(Node* node) : Iop(node) {}

    const char* Class() const override { return "JoinViews"; }
    const char* node_help() const override
    {
        return "Joins single-view inputs into the views of the script: input 1 becomes the first view named "
               "in 'views' (every view of the script when empty), input 2 the second, and so on.";
    }
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 64; }
    const char* input_label(int input, char* buffer) const override
    {
        const std::vector<std::string> names = viewNames();
        // There may be more inputs than names; those past the last name get an empty label.
        if (input < 0 || input >= int(names.size()))
            return "";
        // buffer must hold 64 bytes; a longer view name is cut to 63 characters and the
        // terminator.
        std::snprintf(buffer, 64, "%s", names[size_t(input)].c_str());
        return buffer;
    }

    void knobs(Knob_Callback f) override
    {
        String_knob(f, &views_, "views", "views");
        Tooltip(f, "View names in input order, separated by blanks; empty: every view of the script.");
    }

    void _validate(bool) override
    {
        // Clear the previous result first: both error paths below return early and must leave
        // sourceOp_ null, not pointing at an input chosen for another view.
        info_ = IopInfo();
        source_ = -1;
        sourceOp_ = nullptr;
        const std::string view = OutputContext::viewname(outputContext().view());
        const std::vector<std::string> names = viewNames();
        // There is no break, so the last of repeated names wins: with 'left right left', view
        // 'left' gets index 2, the third input.
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == view)
                source_ = int(i);
        if (source_ < 0) {
            error("%s", ("no input is given for view '" + view + "'").c_str());
            return;
        }
        // Names can outnumber inputs, so the index is tested before iop() is asked for it. The
        // message counts inputs from 1, as the help text does.
        if (source_ >= inputs() || !iop(source_)) {
            error("%s", ("input " + std::to_string(source_ + 1) + " (view '" + view + "') is not connected").c_str());
            source_ = -1;
            return;
        }
        copy_info(source_);
        sourceOp_ = iop(source_);
    }

    void _request(int x, int y, int r, int t, ChannelSet channels, int count) override
    {
        if (sourceOp_)
            sourceOp_->request(x, y, r, t, channels, count);
    }

    // Rows come on render threads: use the input found at validation rather
    // than looking it up again for every row.
    void engine(int y, int x, int r, ChannelSet channels, Row& row) override
    {
        if (!sourceOp_) {
            row.erase(channels);
            return;
        }
        sourceOp_->get(y, x, r, channels, row);
    }

    const MetaData::Bundle& _fetchMetaData(const char* key) override
    {
        if (sourceOp_)
            return sourceOp_->fetchMetaData(key);
        return MetaData::emptyBundle();
    }

private:
    std::vector<std::string> viewNames() const
    {
        // Extraction with >> skips runs of blanks, so a knob holding nothing but blanks yields no
        // names and also falls back to the script's views.
        std::istringstream in(views_);
        std::vector<std::string> names;
        for (std::string v; in >> v;)
            names.push_back(v);
        if (names.empty())
            names = OutputContext::views();
        return names;
    }

    std::string views_;
    int source_ = -1;
    Iop* sourceOp_ = nullptr;
};

} // namespace

Op* buildJoinViews(Node* node) { return new JoinViewsOp(node); }

} // namespace Ambrel
