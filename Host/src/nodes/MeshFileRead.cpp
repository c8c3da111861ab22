/*
 * Reads a polygon file for an op in three steps: a check of the file, the read itself through a
 * function fetched from a host module, and the removal of faces that cannot be rendered. One
 * Follow object carries progress and interruption through the first two steps, with the check
 * filling the first tenth of the bar. Whatever prevents a result is thrown with the path in its
 * message, while parts that are merely left out become warnings on the op.
 */
#include "MeshFileRead.h"

#include "../HostModules.h"

#include <ambrel/MeshFileCheck.h>
#include <ambrel/Render.h>

#include <Norv/Image/Memory.h>
#include <Norv/Image/Op.h>

#include <cmath>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace Ambrel {

namespace {

// Fetches the reader on first use and shares it between all callers. The module's entry point is
// not the reader itself but a function returning it. A failed attempt is kept too: later calls get
// null and the same text without trying again.
MeshFileReader meshReader(std::string& error)
{
    static std::once_flag once;
    static MeshFileReader reader = nullptr;
    static std::string failure;
    // Concurrent first callers wait here until one of them has set reader and failure; after that
    // both are only read.
    std::call_once(once, [] {
        std::string path;
        void* entry =
            openHostModule(AMBREL_MESH_MODULE_NAME, AMBREL_MESH_MODULE_PATH, "ambrelMeshReader", path, failure);
        if (entry)
            reader = reinterpret_cast<MeshFileReader (*)()>(entry)();
    });
    error = failure;
    return reader;
}

struct Follow {
    Norv::Image::Op& op;
    double start = 0, span = 1; // of the whole read, this step's share
    bool stopped() const { return op.aborted() || rendersInterrupted(); }
    // Maps a step's own 0 to 1 onto its share of the bar, clamping first: with start 0.1 and span
    // 0.9, a fraction of 0.5 shows as 0.55.
    void fraction(double f) { op.progressFraction(start + span * std::min(std::max(f, 0.0), 1.0)); }
};

// The reader's progress callback: user must be the Follow set in MeshReadProgress, and returning
// false asks the reader to stop.
bool followRead(void* user, float fraction)
{
    Follow& f = *static_cast<Follow*>(user);
    f.fraction(fraction);
    return !f.stopped();
}

[[noreturn]] void fail(const std::string& path, const std::string& why)
{
    throw std::runtime_error("cannot read geometry file '" + path + "': " + why);
}

// "3 lines and 2 points", "1 line", "2 points".
std::string linesAndPoints(std::size_t lines, std::size_t points)
{
    auto count = [](std::size_t n, const char* one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); };
    if (lines && points)
        return count(lines, "line") + " and " + count(points, "point");
    return lines ? count(lines, "line") : count(points, "point");
}

} // namespace

// Compacts the mesh in place and returns the number of faces dropped; triangles is overwritten
// with the triangles they stood for. Corners lie face after face, faceCounts giving the length of
// each run, so the counts must add up to the corners present. Normals, uvs and colours are per
// corner, and either empty or complete.
std::size_t dropUnrenderableFaces(MeshFileContents& m, std::size_t& triangles)
{
    auto finite = [&](unsigned p) {
        // An index beyond the points fails here as well, which lets the area test below index
        // points directly. 3ull widens the product, so a large index cannot wrap round.
        return 3ull * p + 2 < m.points.size() && std::isfinite(m.points[3 * p]) && std::isfinite(m.points[3 * p + 1]) &&
               std::isfinite(m.points[3 * p + 2]);
    };
    // A normal, texture coordinate or colour that is not finite spoils the face as much
    // (a NaN normal shades it black).
    auto finiteValues = [](const std::vector<float>& values, std::size_t per, std::size_t corner) {
        if (values.empty())
            return true;
        for (std::size_t i = per * corner; i < per * (corner + 1); ++i)
            if (!std::isfinite(values[i]))
                return false;
        return true;
    };
    // from is the first corner of the face being read, to the place where the next kept face goes.
    // to never passes from, so unread corners are not overwritten.
    std::size_t dropped = 0, kept = 0, from = 0, to = 0;
    triangles = 0;
    for (std::size_t f = 0; f < m.faceCounts.size(); ++f) {
        const unsigned n = m.faceCounts[f];
        bool ok = n >= 3;
        for (unsigned k = 0; k < n && ok; ++k)
            ok = finite(m.corners[from + k]) && finiteValues(m.normals, 3, from + k) &&
                 finiteValues(m.uvs, 4, from + k) && finiteValues(m.colours, 4, from + k);
        // Without area when every corner is on one line through the first: then every
        // triangle of it has none. (Newell's normal also vanishes for a crossed quad,
        // whose two triangles have area.)
        if (ok) {
            const float* p0 = &m.points[3 * m.corners[from]];
            // e becomes the first nonzero edge from corner 0; corners equal to corner 0 leave it
            // zero. The others must have a zero cross product with e, compared exactly: (0,0,0),
            // (1,0,0), (2,0,0) is a line, but with (0,1,0) last, 1 differs from 0 and the face
            // stays.
            double e[3] = {0, 0, 0};
            bool line = true;
            for (unsigned k = 1; k < n && line; ++k) {
                const float* p = &m.points[3 * m.corners[from + k]];
                const double d[3] = {double(p[0]) - p0[0], double(p[1]) - p0[1], double(p[2]) - p0[2]};
                if (e[0] == 0 && e[1] == 0 && e[2] == 0)
                    std::copy(d, d + 3, e);
                else
                    line = e[1] * d[2] == e[2] * d[1] && e[2] * d[0] == e[0] * d[2] && e[0] * d[1] == e[1] * d[0];
            }
            ok = !line;
        }
        if (!ok) {
            // A face of n corners makes n - 2 triangles, so a dropped quad adds 2; with fewer than
            // three corners it adds none.
            triangles += n >= 3 ? n - 2 : 0;
            ++dropped;
        } else {
            // Faces and their corner values move down over the dropped ones.
            if (to != from) {
                for (unsigned k = 0; k < n; ++k)
                    m.corners[to + k] = m.corners[from + k];
                // The ranges may overlap; a forward std::copy allows that because the destination
                // begins before the source.
                auto move = [&](std::vector<float>& values, std::size_t per) {
                    if (!values.empty())
                        std::copy(values.begin() + per * from, values.begin() + per * (from + n),
                                  values.begin() + per * to);
                };
                move(m.normals, 3);
                move(m.uvs, 4);
                move(m.colours, 4);
            }
            // Written even when no corners moved: a dropped face with 0 corners leaves to equal to
            // from, yet kept is already behind f.
            m.faceCounts[kept++] = n;
            to += n;
        }
        from += n;
    }
    if (dropped) {
        m.faceCounts.resize(kept);
        m.corners.resize(to);
        if (!m.normals.empty())
            m.normals.resize(3 * to);
        if (!m.uvs.empty())
            m.uvs.resize(4 * to);
        if (!m.colours.empty())
            m.colours.resize(4 * to);
    }
    return dropped;
}

void readMeshFileChecked(Norv::Image::Op& op, const std::string& path, MeshFileContents& out)
{
    // The check reads the file once from end to end at most; the reader's work is the rest.
    Follow follow{op, 0.0, 0.1};
    op.progressMessage("reading %s", path.c_str());
    const MeshFileVerdict verdict = checkMeshFile(
        path, [&follow] { return follow.stopped(); }, [&follow](double f) { follow.fraction(f); });
    // Tested before the verdict's problem, so an interrupted check is reported as stopped.
    if (verdict.stopped || follow.stopped())
        fail(path, "stopped");
    if (!verdict.problem.empty())
        fail(path, verdict.problem);
    std::string why;
    MeshFileReader reader = meshReader(why);
    if (!reader)
        fail(path, why);
    follow.start = 0.1;
    follow.span = 0.9;
    MeshReadProgress progress;
    progress.update = &followRead;
    progress.user = &follow;
    bool read = false;
    try {
        read = reader(path.c_str(), out, why, &progress);
    } catch (const std::bad_alloc&) {
        // The same text the reader may leave in why, so that running out of memory gives one
        // message whether it was thrown or returned.
        why = "std::bad_alloc";
    }
    if (!read) {
        out = MeshFileContents();
        fail(path, why == "std::bad_alloc" ? Norv::Image::Memory::outOfMemoryText() : why);
    }
    // Lines and points alone would render nothing, and say nothing of it.
    const bool strays = out.lines || out.pointMarks;
    if (out.faceCounts.empty()) {
        // Build the text before out is cleared, since the counts are taken from it.
        const std::string held = strays ? "only " + linesAndPoints(out.lines, out.pointMarks) : "";
        out = MeshFileContents();
        fail(path, held.empty() ? "it holds no polygons" : "it holds no polygons (" + held + ")");
    }
    if (strays)
        op.warning("left out %s of '%s': lines and points have no surface to render",
                   linesAndPoints(out.lines, out.pointMarks).c_str(), path.c_str());
    std::size_t triangles = 0;
    // Taken before the call below shrinks faceCounts: one bad quad among 10 faces is reported as 2
    // triangles, 1 of 10 faces.
    const std::size_t faces = out.faceCounts.size();
    if (dropUnrenderableFaces(out, triangles))
        op.warning("left out %zu triangle%s of '%s' (%zu of its %zu faces): a corner that is not a finite number, or "
                   "no area",
                   triangles, triangles == 1 ? "" : "s", path.c_str(), faces - out.faceCounts.size(), faces);
}

} // namespace Ambrel
