/*
 * Checks how images are handed over through named resources. configure derives a requirement from
 * a box, setImage takes an image that meets it, and isValid then turns true until another
 * configure drops the image. Refusals show as text on standard output, so the tests capture it
 * around such calls. A provider keeps resources by name, configures them together and reports
 * whether all are valid.
 */
#include "MotionTestSupport.h"

#include "Motion/qirSharedResource.h"

namespace {

using namespace motiontest;
using namespace Qir::ResourceSharing;
using SharedResources::ScaledResource;
using SharedResources::StandardResource;

class SharedResourceTest : public MotionTest {};

const Box kBox(10, 20, 110, 70);

TEST_F(SharedResourceTest, IndexOutsideTheRequirementsWarnsAndStoresNothing)
{
    // The template arguments ask for one image of four components, so 0 is the one valid index.
    StandardResource<4, 1> r("A");
    r.configure(kBox, 1, Qir::Pixel::eFloat32);
    const ImagePtr image = managed(kBox, 4, 0.f);
    for (int index : {1, -1}) {
        testing::internal::CaptureStdout();
        r.setImage(image, index);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "Warning : No requirement exists for image " + std::to_string(index) + "\n");
    }
    EXPECT_FALSE(r.isValid());
    // An unfilled slot yields an empty image rather than a null pointer, so the result can be used
    // directly.
    EXPECT_TRUE(r.getImage(0)->empty());
}

TEST_F(SharedResourceTest, MismatchedImagePrintsBothDescriptionsAndStaysInvalid)
{
    StandardResource<4, 1> r("motion");
    r.configure(kBox, 3, Qir::Pixel::eFloat32);
    testing::internal::CaptureStdout();
    r.setImage(managed(Box(10, 20, 111, 70), 4, 0.f), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning : Image 0 in shared resource motion should be:\n"
                                                      "[ 10, 20, 110, 70], Float32, 4 components\n"
                                                      "Passed image is: \n"
                                                      "[ 10, 20, 111, 70], Float32, 4 components\n");
    EXPECT_FALSE(r.isValid());
}

TEST_F(SharedResourceTest, MatchingImageMakesValidAndConfigureReleasesIt)
{
    StandardResource<2, 1> r("occlusions");
    r.configure(kBox, 4, Qir::Pixel::eFloat32);
    EXPECT_EQ(r.getRequirement(0), Qir::Image::Info(kBox, 2, 8));
    EXPECT_EQ(r.getRequirement(1), Qir::Image::Info(0, 0, 0, 0, 0, 0));
    ImagePtr image = managed(kBox, 2, 0.f);
    testing::internal::CaptureStdout();
    r.setImage(image, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(r.isValid());
    EXPECT_EQ(r.getImage(0), image);
    // Counted while the resource holds its reference, so giving up the image shows as one less.
    const long before = image.use_count();
    r.configure(Box(0, 0, 5, 5), 4, Qir::Pixel::eFloat32);
    EXPECT_FALSE(r.isValid());
    EXPECT_EQ(image.use_count(), before - 1);
    EXPECT_EQ(r.getRequirement(0), Qir::Image::Info(Box(0, 0, 5, 5), 2, 8));
}

TEST_F(SharedResourceTest, ScaledResourceRequiresTheScaledBoxAtTheOrigin)
{
    // Three times as wide, once as high: 100 x 50 becomes 300 x 50, and the offset (10, 20) is
    // dropped.
    ScaledResource<2, 1> r("weights", 3, 1);
    r.configure(kBox, 4, Qir::Pixel::eFloat32);
    EXPECT_EQ(r.getRequirement(0), Qir::Image::Info(Box(0, 0, 300, 50), 2, 8));
}

TEST_F(SharedResourceTest, ProviderLooksUpReplacesAndValidates)
{
    SharedResourceProvider provider;
    // With no resources there is nothing that could be invalid.
    EXPECT_TRUE(provider.allValid());
    const SharedResourcePtr unknown = provider.getResource("nothing");
    EXPECT_EQ(unknown, invalidResource);
    EXPECT_EQ(unknown->name(), "InvalidResource");
    EXPECT_FALSE(unknown->isValid());
    EXPECT_TRUE(unknown->getImage(0)->empty());
    EXPECT_EQ(unknown->getRequirement(0), Qir::Image::Info(0, 0, 0, 0, 0, 0));
    testing::internal::CaptureStdout();
    unknown->setImage(managed(kBox, 4, 0.f), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warning : No requirement exists for image 0\n");

    auto first = std::make_shared<StandardResource<4, 1>>("A");
    // Same name, other component count: the two-component image bound below fits this resource and
    // not the first, which proves the replacement.
    auto second = std::make_shared<StandardResource<2, 1>>("A");
    provider.addResource(first);
    provider.addResource(second);
    provider.addResource(nullptr);
    EXPECT_TRUE(provider.hasResource("A"));
    EXPECT_EQ(provider.getResource("A"), second);
    provider.configureAll(kBox, 1, Qir::Pixel::eFloat32);
    EXPECT_FALSE(provider.allValid());
    provider.getResource("A")->setImage(managed(kBox, 2, 0.f), 0);
    EXPECT_TRUE(provider.allValid());
}

TEST_F(SharedResourceTest, UnsafeResourceTakesAnythingAtAnyIndex)
{
    UnsafeSharedResource r("anything");
    EXPECT_TRUE(r.isValid());
    const ImagePtr image = managed(Box(0, 0, 2, 2), 1, 0.f);
    // Index 2 is set with nothing at 0 or 1; the gap then reads as an empty image.
    r.setImage(image, 2);
    EXPECT_EQ(r.getImage(2), image);
    EXPECT_TRUE(r.getImage(1)->empty());
}

} // namespace
