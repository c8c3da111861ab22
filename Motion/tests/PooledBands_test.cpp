// Runs sent to the pool are cut into bands by the pool's thread count: every
// kernel a level of the estimator launches there must give the same bits
// however its region is cut (one thread keeps the region's own bands).

#include "MotionTestSupport.h"

#include "Motion/qirMotionKernels.h"
#include "PluginBase/qirImageOpsArithmetic.h"
#include "PluginBase/qirImageOpsFill.h"
#include "PluginBase/qirImageOpsResample.h"
#include "Qir/CpuKernel.h"

namespace {

using namespace motiontest;
namespace K = Qir::MotionKernels;
namespace KP = Qir::MotionKernels::Params;
namespace Ops = Qir::ImageOps;

// Odd sizes, off the origin: the pool's cut and the region's share no band edge.
const Box kBox(3, 2, 134, 79);

// One launch (or a few) over fresh images; returns every image it may write.
struct Case {
    const char* name;
    // Has to build its images anew on each call: the kernels write in place, and a second run on
    // used images would start from other values.
    std::function<std::vector<ImagePtr>()> run;
};

// Random four-channel values up to reach on either side of 0, used as displacements, as duals and
// as b images. As displacements they can carry a read across a band edge.
ImagePtr field(unsigned seed, float reach) { return managed(kBox, 4, randomSamples(seed, -reach, reach)); }

ImagePtr visibility(unsigned seed)
{
    // Mostly visible, some pixels half or not at all.
    const Sample random = randomSamples(seed, 0, 1);
    // The lambda refers to random, a local, so managed has to fill the image before this function
    // returns.
    return managed(kBox, 2, [&random](int x, int y, int c) {
        // A sample of 0.05 gives 0, one of 0.15 gives 0.5 and one of 0.7 gives 1; evenly spread
        // samples leave about eight in ten fully visible.
        const float r = random(x, y, c);
        return r < 0.1f ? 0.f : (r < 0.2f ? 0.5f : 1.f);
    });
}

ParamHandler dataTermParams(int radius, int k)
{
    return ParamHandler{ParamHandler::makeParam(KP::kRadius, radius), ParamHandler::makeParam(KP::kField, k)};
}

std::vector<Case> cases()
{
    // The seeds are fixed and differ between the random images of a case, so each run starts from
    // the same input while no two of those images are copies of each other.
    std::vector<Case> all;
    all.push_back({"pair warp", [] {
                       const ImagePtr i0 = managed(kBox, 1, randomSamples(1, 0, 1)),
                                      i1 = managed(kBox, 1, randomSamples(2, 0, 1));
                       const ImagePtr out = managed(kBox, 2, 0.f);
                       // The displacement field is a temporary that dies at the end of this
                       // statement, so the launch has to be finished with it by then.
                       LaunchKernel(K::kPairWarp, ImageHandler{i0.get(), i1.get(), field(3, 6).get(), out.get()});
                       return std::vector<ImagePtr>{out};
                   }});
    // Two radii times two fields give four variants of each of the two kernels, eight cases in
    // all.
    for (const int radius : {2, 3})
        for (const int k : {0, 1}) {
            // Captured by value, as the lambdas run after both loops have ended.
            all.push_back({"data term", [radius, k] {
                               const ImagePtr w = managed(kBox, 2, randomSamples(4, 0, 1)),
                                              t = managed(kBox, 1, randomSamples(5, 0, 1)), m = field(6, 3);
                               // a and b start at 7, not 0, so a pixel left out under one cut
                               // would stand out, while channels the kernel does not write still
                               // compare equal.
                               const ImagePtr a = managed(kBox, 4, 7.f), b = managed(kBox, 4, 7.f);
                               LaunchKernel(K::kDataTerm, ImageHandler{w.get(), t.get(), m.get(), a.get(), b.get()},
                                            dataTermParams(radius, k));
                               return std::vector<ImagePtr>{a, b};
                           }});
            all.push_back(
                {"masked data term", [radius, k] {
                     const ImagePtr w = managed(kBox, 2, randomSamples(7, 0, 1)),
                                    t = managed(kBox, 1, randomSamples(8, 0, 1)), m = field(9, 3);
                     const ImagePtr wm = managed(kBox, 2, 1.f), tm = managed(kBox, 1, [](int x, int y, int) {
                                                                    // Masks about one pixel in 41 on a slanted pattern,
                                                                    // (4, 18) for instance: 28 + 54 = 82. The pattern
                                                                    // depends on image coordinates, so it does not move
                                                                    // with the cut.
                                                                    return (x * 7 + y * 3) % 41 == 0 ? 0.f : 1.f;
                                                                });
                     const ImagePtr a = managed(kBox, 4, 7.f), b = managed(kBox, 4, 7.f);
                     LaunchKernel(K::kMaskedDataTerm,
                                  ImageHandler{w.get(), wm.get(), t.get(), tm.get(), m.get(), a.get(), b.get()},
                                  dataTermParams(radius, k));
                     return std::vector<ImagePtr>{a, b};
                 }});
        }
    all.push_back({"TV steps", [] {
                       const ImagePtr u = field(10, 3), px = field(11, 1), py = field(12, 1);
                       // a is drawn from 0 to 2 because it stands in the denominator of the primal
                       // step, which has to stay positive.
                       const ImagePtr a = managed(kBox, 4, randomSamples(13, 0, 2)), b = field(14, 2);
                       const ImagePtr o = visibility(15);
                       LaunchKernel(K::kTVDual, ImageHandler{u.get(), px.get(), py.get()},
                                    ParamHandler{ParamHandler::makeParam(KP::kSigma, 0.3f)});
                       const ParamHandler primal{ParamHandler::makeParam(KP::kTau, 0.5f),
                                                 ParamHandler::makeParam(KP::kLambda, 1.3f)};
                       // Both primal steps read the duals that the dual step has just written, and
                       // the second goes on from the u that the first leaves, so a difference in
                       // an early launch can carry through to the result.
                       LaunchKernel(K::kTVPrimal, ImageHandler{px.get(), py.get(), a.get(), b.get(), u.get()}, primal);
                       LaunchKernel(K::kTVPrimalOccluded,
                                    ImageHandler{px.get(), py.get(), a.get(), b.get(), o.get(), u.get()}, primal);
                       return std::vector<ImagePtr>{u, px, py};
                   }});
    all.push_back({"non-local steps", [] {
                       const int n = 4;
                       // Four bands of 131 columns from the left edge of kBox: columns 3 to 526,
                       // with the rows of kBox.
                       const Box packed(kBox.x0, kBox.y0, kBox.x0 + n * kBox.width(), kBox.y1);
                       const ImagePtr u = field(16, 3), w = managed(packed, 2, randomSamples(17, 0, 1));
                       const ImagePtr q = managed(packed, 4, randomSamples(18, -0.5f, 0.5f));
                       const ImagePtr a = managed(kBox, 4, randomSamples(19, 0, 1)), b = field(20, 1);
                       const ImagePtr o = visibility(21);
                       LaunchKernel(K::kNonLocalDual, ImageHandler{u.get(), w.get(), q.get()},
                                    ParamHandler{ParamHandler::makeParam(KP::kNeighbours, n),
                                                 ParamHandler::makeParam(KP::kEpsilon, 0.1f)},
                                    u->box());
                       LaunchKernel(K::kNonLocalPrimal,
                                    ImageHandler{q.get(), w.get(), a.get(), b.get(), o.get(), u.get()},
                                    ParamHandler{ParamHandler::makeParam(KP::kNeighbours, n),
                                                 ParamHandler::makeParam(KP::kLambda, 1.f)},
                                    u->box());
                       return std::vector<ImagePtr>{u, q};
                   }});
    all.push_back({"joint steps", [] {
                       // opp goes into the dual launch and then into the primal one, so the order
                       // of the two matters. It is returned as well, so that what passes between
                       // them is compared too.
                       const ImagePtr u = field(22, 8), opp = managed(kBox, 4, 0.f), px = field(23, 1),
                                      py = field(24, 1);
                       const ImagePtr a = managed(kBox, 4, randomSamples(25, 0, 2)), b = field(26, 2);
                       const ImagePtr o = visibility(27);
                       LaunchKernel(K::kJointDual, ImageHandler{u.get(), opp.get(), px.get(), py.get()},
                                    ParamHandler{ParamHandler::makeParam(KP::kSigma, 0.3f)});
                       LaunchKernel(K::kJointPrimal,
                                    ImageHandler{px.get(), py.get(), a.get(), b.get(), o.get(), opp.get(), u.get()},
                                    ParamHandler{ParamHandler::makeParam(KP::kTau, 0.5f),
                                                 ParamHandler::makeParam(KP::kLambda, 1.3f),
                                                 ParamHandler::makeParam(KP::kAlpha, 0.7f)});
                       return std::vector<ImagePtr>{u, opp, px, py};
                   }});
    // What a level does around the solver's steps: the vectors scaled and
    // resized onto the next level, the work images cleared and filled.
    all.push_back({"level images", [] {
                       const ImagePtr coarse = managed(Box(0, 0, 97, 61), 4, randomSamples(28, -3, 3));
                       // scaled is not returned itself: a difference in it can show in fine, which
                       // is resized from it, 97 x 61 to 131 x 77.
                       const ImagePtr scaled = managed(coarse->box(), 4, 0.f), fine = managed(kBox, 4, 0.f);
                       Ops::multiplyChannels(*coarse, *scaled, {1.25f, 1.3f, 1.25f, 1.3f});
                       Ops::resize(*scaled, *fine);
                       const ImagePtr o = visibility(29), cleared = field(30, 1), filled = field(31, 1);
                       Ops::invert(*o, *o);
                       // This box lies inside the image, so the random rim around it has to
                       // survive and the edges of the cleared part are compared too.
                       Ops::clear(*cleared, Box(5, 4, 120, 70));
                       Ops::fill(*filled, 0.5f);
                       return std::vector<ImagePtr>{fine, o, cleared, filled};
                   }});
    return all;
}

class PooledBandsTest : public MotionTest {};

TEST_F(PooledBandsTest, PooledKernelsGiveTheSameBitsForAnyThreadCount)
{
    for (const Case& c : cases()) {
        std::vector<ImagePtr> first;
        // One thread has to come first: its result is the reference for the other counts.
        for (const int threads : {1, 3, 16, 40}) {
            QirTesting::setCpuThreads(threads);
            std::vector<ImagePtr> out;
            {
                // The scope ends before the comparison, so the pool setting covers the run of the
                // case alone; out is declared outside to outlive it.
                const Qir::Cpu::ScopedRunPlace pool(Qir::Cpu::RunPlace::ePool);
                out = c.run();
            }
            // Each case returns at least one image, so an empty first means that there is no
            // reference yet.
            if (first.empty()) {
                first = out;
                continue;
            }
            ASSERT_EQ(out.size(), first.size());
            for (std::size_t i = 0; i < out.size(); ++i)
                EXPECT_TRUE(sameBytes(*first[i], *out[i]))
                    << c.name << ", image " << i << ", " << threads << " threads";
        }
    }
}

} // namespace
