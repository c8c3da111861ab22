#pragma once
// Sequences for the structure-and-motion solvers: cameras of the scene fixtures' size that
// the sequence owns, and a nodal ring of cameras turning about one centre whose tracks are
// exact observations of directions.
#include "libTessimVR/MultiView/qnSequence.h"
#include "libTessimVR/MultiView/qnStructureAndMotionOptions.h"

#include "SceneFixtures.h"

#include <cmath>
#include <random>
#include <vector>

namespace StructureSolveFixtures {

using namespace Quennel::MultiView;

struct SolveSequence {
    Sequence sequence;
    StructureAndMotionOptions options;
    std::mt19937 random{5};

    explicit SolveSequence(unsigned motionType = 0)
    {
        options.sequence = &sequence;
        options.motionType = motionType;
        options.lensMode = 1;
    }

    Camera* camera(int view, double frame = 0.0, const Matrix34* P = nullptr)
    {
        Camera* c = sequence.addCamera(view, Box2i{0, 0, SceneFixtures::kWidth - 1, SceneFixtures::kHeight - 1}, frame,
                                       1.0f, 1.0f);
        c->keyFrame = true;
        if (P)
            c->setNormalisedProjection(*P);
        return c;
    }
    Track* track(bool user = false)
    {
        Track* t = new Track;
        t->userTrack = user;
        sequence.addTrack(t);
        return t;
    }
    Point3D* point(Track* t, const Vector4& X, bool valid = true)
    {
        Point3D* p = new Point3D(t, static_cast<float>(X[0]), static_cast<float>(X[1]), static_cast<float>(X[2]),
                                 static_cast<float>(X[3]));
        p->setValid(valid);
        sequence.addPoint(p);
        return p;
    }
    Feature* observeAt(Camera* c, Track* t, FeaturePosition n)
    {
        Feature* f = new Feature(c);
        f->setPosition(static_cast<float>((n.x + 1.0) * SceneFixtures::kWidth / 2.0),
                       static_cast<float>((n.y + 1.0) * SceneFixtures::kHeight / 2.0));
        c->addFeature(f);
        if (t)
            t->addFeature(f, 1.0f);
        return f;
    }
    Feature* observe(Camera* c, Track* t, const Vector4& X, const Matrix34& P)
    {
        return observeAt(c, t, SceneFixtures::project(P, X));
    }
};

inline Matrix34 turnedCamera(double yaw, double focal = 1.25)
{
    return SceneFixtures::lookingCamera(Vector3(0.0, 0.0, 0.0), Vector3(0.0, yaw, 0.0), focal);
}

// True when the direction lies in front of the camera and inside its image, with a margin.
inline bool sees(const Matrix34& P, const Vector4& X)
{
    const Vector3 p = P * X;
    if (p[2] <= 0.0)
        return false;
    return std::fabs(p[0] / p[2]) < 0.95 && std::fabs(p[1] / p[2]) < 0.95;
}

// `count` cameras turning by `step` radians about one centre, linked neighbour to neighbour,
// and `directions` random directions each seen by two or more of them. The cameras are left
// unsolved; `truth` receives their matrices.
inline void buildNodalRing(SolveSequence& s, int count, double step, int directions, std::vector<Matrix34>& truth,
                           double focal = 1.25)
{
    std::vector<Camera*> cams;
    for (int i = 0; i < count; ++i) {
        truth.push_back(turnedCamera(step * i, focal));
        cams.push_back(s.camera(i));
    }
    for (int i = 0; i + 1 < count; ++i) {
        cams[static_cast<std::size_t>(i)]->addLink(cams[static_cast<std::size_t>(i + 1)]);
        cams[static_cast<std::size_t>(i + 1)]->addLink(cams[static_cast<std::size_t>(i)]);
    }
    const double reach = step * (count - 1) + 0.6;
    std::uniform_real_distribution<double> yaw(-reach, reach), pitch(-0.35, 0.35);
    int made = 0;
    while (made < directions) {
        const double a = yaw(s.random), b = pitch(s.random);
        // The fixture's cameras look along +z at yaw 0.
        const Vector4 X(std::sin(a) * std::cos(b), std::sin(b), std::cos(a) * std::cos(b), 0.0);
        std::vector<int> seeing;
        for (int i = 0; i < count; ++i)
            if (sees(truth[static_cast<std::size_t>(i)], X))
                seeing.push_back(i);
        if (seeing.size() < 2)
            continue;
        Track* t = s.track();
        for (int i : seeing)
            s.observe(cams[static_cast<std::size_t>(i)], t, X, truth[static_cast<std::size_t>(i)]);
        ++made;
    }
}

} // namespace StructureSolveFixtures
