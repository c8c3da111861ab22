// The head of the blender's and the disparity generator's registration
// tables, held once: the first 75 kernels of the spherical transform's list,
// in the same order (the stitching engine's and the image operations' it
// uses). The registration tests of both pin these rows.

#include "PluginBase/qirKernelRegistration.h"

namespace Quennel {
namespace Research {

namespace {

const RegistrarTableEntry kSharedHead[] = {
    {"01d314dd2cee", 16}, {"a7a401d4ad96", 16}, {"1a915693f91c", 16},  {"d4a43085fe3b", 16}, {"27beaf85b0c7", 16},
    {"a502942debd7", 16}, {"db920c42d8b5", 16}, {"6622b8b1c9f1", 4},   {"af4e3d1ebbd7", 16}, {"6767c504fc8c", 16},
    {"526a2458558e", 4},  {"bf488d4b648e", 16}, {"cd37ddca270c", 16},  {"90016b32549b", 16}, {"ec715ffa16b7", 64},
    {"efdf21cdc11d", 64}, {"be3c590901b7", 64}, {"edc38ac17445", 16},  {"96b66627d4fb", 16}, {"78f37280d9f3", 64},
    {"a0ae668e3cf4", 16}, {"9488359a8036", 16}, {"aadcaf82e81c", 16},  {"23f090b3313a", 16}, {"cba9f07db227", 16},
    {"0d08238eb694", 16}, {"4c1cd76178a2", 16}, {"b3b1bfb2177a", 16},  {"d00e7d7b5d9b", 16}, {"0bb6a84e39f3", 16},
    {"40dafd7cd538", 16}, {"0d10d55e643d", 16}, {"3953f4dc2e21", 16},  {"d37ffa8cee65", 16}, {"655ed18f1092", 4},
    {"be20bad74a3e", 16}, {"8134116d673b", 16}, {"83322c7b2ee0", 16},  {"971da17ec498", 16}, {"e35255c476f5", 16},
    {"3797161147ca", 16}, {"e2c862cfc61b", 8},  {"dc424a38bee3", 64},  {"ebaee532c692", 16}, {"3632ff877c19", 16},
    {"a4f8a6aa31c0", 16}, {"7ded1ca49fb3", 16}, {"16c1e00eb4c8", 16},  {"7a15676daaf1", 16}, {"5f25502c660b", 16},
    {"6d4cf458f398", 16}, {"5a688313ff9a", 16}, {"abe0576940ff", 16},  {"93df0f1ccad0", 16}, {"8a14998102f7", 16},
    {"b82f885c1607", 16}, {"d68a10954478", 64}, {"4659e402bf0f", 16},  {"4433ecdedc57", 16}, {"418e69651b94", 64},
    {"0954840523f2", 16}, {"fd466767ddfd", 16}, {"cf3f304a7fdf", 256}, {"57300cc6c84f", 16}, {"010db80a15e6", 16},
    {"3745e4644ee3", 16}, {"3c9714bca1bb", 64}, {"31d5a432a901", 16},  {"a855fdcebdbf", 16}, {"8f6c24284759", 4},
    {"8da5c0f4a121", 16}, {"6d2584a4a79c", 16}, {"ed41148e7066", 16},  {"d13c010fdddc", 16}, {"d62fbf538aa6", 32},
};

} // namespace

std::vector<RegistrarTableEntry> tableWithSharedHead(const RegistrarTableEntry* rows, std::size_t count)
{
    std::vector<RegistrarTableEntry> entries(std::begin(kSharedHead), std::end(kSharedHead));
    entries.insert(entries.end(), rows, rows + count);
    return entries;
}

} // namespace Research
} // namespace Quennel
