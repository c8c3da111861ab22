// The operator's side of the per-thread render contexts: preparing them per render,
// releasing them at close, and the statistics report.
#include <RayRender/RayRender.h>

#include <iostream>

namespace Ambrel {
namespace Ray {

RenderContext* RayRender::contextFor() { return contexts_.contextFor(); }

RenderStatistics* RayRender::statisticsFor() { return verbose_ ? &contexts_.contextFor()->statistics : nullptr; }

void RayRender::printStatistics() { printStatistics(std::cout); }

void RayRender::printStatistics(std::ostream& out)
{
    writeStatistics(out, node_name(), totalsKept_ ? keptTotals_ : contexts_.totals());
    totalsKept_ = false;
}

bool RayRender::intersectForShader(const Quennel::Ray::RaySegment& ray, Quennel::Ray::IgnoreList* ignoreList,
                                   float* hitDistance) const
{
    Quennel::Ray::Intersection hit;
    hit.epsilon = triangleEpsilon_;
    hit.ignoreList = ignoreList;
    float distance = ray.tMax;
    const bool found = scene_->intersect(ray, &distance, &hit);
    if (hitDistance)
        *hitDistance = distance;
    return found;
}

void RayRender::prepareContext(RenderContext& c)
{
    if (c.prepared)
        return;
    ShadingState common;
    common.arena = &c.arena;
    common.random = &c.random;
    common.engine = this;
    common.colourGroups = &colourGroups_;
    common.filter = textureFilter();
    common.accumulator = &c.accumulator;
    common.texturePixel = &c.texturePixel;
    common.textures = &textures_;
    common.textureCache = &c.textureCache;
    common.accumulatorChannels = &c.accumulatorChannels;
    common.shaderIgnoreList = &c.shaderIgnoreList;
    c.stateA = common;
    c.stateA.hit = &c.hitA;
    c.stateA.currentRay = &c.rayStack[0];
    c.stateA.second = &c.stateB;
    c.stateB = common;
    c.stateB.hit = &c.hitB;
    c.statistics = RenderStatistics();
    c.prepared = true;
}

void RayRender::initialize()
{
    prepareContext(*contexts_.contextFor());
    RenderScene::initialize();
}

void RayRender::_open()
{
    RenderScene::_open();
    if (verbose_ && statisticsDue_ && !aborted())
        printStatistics();
    // Kept totals belong to the render before this one only: unprinted now, they must not
    // stand for this render's at its close.
    totalsKept_ = false;
    statisticsDue_ = true;
    contexts_.clearPrepared();
}

void RayRender::_close()
{
    RenderScene::_close();
    if (verbose_ && statisticsDue_) {
        if (!aborted()) {
            printStatistics();
            statisticsDue_ = false;
        } else {
            // The contexts go now; the next open reports what this render counted.
            keptTotals_ = contexts_.totals();
            totalsKept_ = true;
        }
    }
    contexts_.release();
}

} // namespace Ray
} // namespace Ambrel
