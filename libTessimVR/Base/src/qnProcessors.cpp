// The processors and samplers the library instantiates, compiled once here.
#include <libTessimVR/Base/qnBoxblurSampler.h>
#include <libTessimVR/Base/qnFastBlur.h>
#include <libTessimVR/Base/qnImageResizerProc.h>
#include <libTessimVR/Base/qnImgFiller.h>
#include <libTessimVR/Base/qnMoveSampler.h>

// Explicit instantiation emits the members of each class for the types named, whether or not they
// are called here. So a member added to one of these templates must compile for each type listed
// with it.
template class QnImgFiller<float>;
template class BoxblurSampler<float>;
template class QnImageResizerProc<float>;
template class Quennel::Processor::FastBlur<float, float>;
template class QnDualMoveSampler<float>;
template class QnMoveSampler<float>;
template class TrivialGradientSampler<float>;
template class SimpleCopySampler<float, float>;
template class Quennel::Processor::Functor1<float, Quennel::PixelFunctor::Blank>;
template class Quennel::Processor::Functor1<float, Quennel::PixelFunctor::LinearTosRGB>;
template class Quennel::Processor::Functor2<float, float, Quennel::PixelFunctor::MultiplyByMask>;
// Each combination of types needs a line of its own: MultiplyByMask is listed with float and
// float, and again with float and KvVec2.
template class Quennel::Processor::Functor2<float, KvVec2, Quennel::PixelFunctor::MultiplyByMask>;
template class Quennel::Processor::Functor1<float, Quennel::PixelFunctor::Scale>;
template class Quennel::Processor::Functor1<float, Quennel::PixelFunctor::SquareTexture>;
template class Quennel::Processor::Functor1<KvVec2, Quennel::PixelFunctor::MultiplyByConstant>;
template class Quennel::Processor::Functor3<float, float, float, Quennel::PixelFunctor::Subtract>;
