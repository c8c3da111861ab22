#pragma once
// Geometry operators. Input 0 ("img") is the material; knobs "transform",
// "render", "cast_shadows", "receive_shadows" come from geo_knobs. A subclass
// fills create_geometry in object space and appends every knob that shapes
// it in get_geometry_hash; equal hashes share one GeometryData (the same
// point and primitive addresses), whichever frame asks.
//
// A scene collector overrides appendToScene to gather its inputs' objects
// and lights.
#include <Norv/Image/AxisOp.h>
#include <Norv/Image/GeoInfo.h>
#include <Norv/Image/Op.h>
#include <Norv/Image/Scene.h>

#include <memory>
#include <string>

namespace Norv {
namespace Image {

class GeoOp : public Op {
public:
    explicit GeoOp(Node* node);
    int minimum_inputs() const override { return 1; }
    int maximum_inputs() const override { return 1; }
    const char* input_label(int input, char* buffer) const override;
    void knobs(Knob_Callback f) override { geo_knobs(f); }
    void geo_knobs(Knob_Callback f);
    // Builds (or finds) the geometry; a failure is the node's error.
    void _validate(bool for_real) override;

    // Adds this operator's objects (and a collector's lights) to a scene.
    virtual void appendToScene(Scene& scene);
    // The geometry at this operator's context; null after a failure.
    std::shared_ptr<const GeometryData> geometry();
    Iop* material() const;

protected:
    // Throws std::runtime_error with the user's text on failure.
    virtual void create_geometry(GeometryData& out) = 0;
    virtual void get_geometry_hash(Hash& h);

    Matrix4 local_;
    bool render_ = true;
    bool castShadows_ = true;
    bool receiveShadows_ = true;

private:
    std::shared_ptr<const GeometryData> data_;
    std::uint64_t dataHash_ = 0;
};

// Adds what op stands for to a scene: a geometry operator's objects (a
// collector's objects and lights), a light. False for any other kind of op.
bool appendOpToScene(Op* op, Scene& scene);

// Stops the shared geometry of GeoOp growing without bound: at most this
// many distinct geometries stay cached.
void setGeometryCacheLimit(int entries);

} // namespace Image
} // namespace Norv
