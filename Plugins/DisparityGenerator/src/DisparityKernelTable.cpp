// The plug-in's kernel registration table: every kernel the file launches,
// directly or through its copies of the plug-in base and the motion library,
// in a fixed order: the head it shares with the blender (PluginBase's
// qirKernelTableHead.cpp), then its own rows. Kernels whose bodies this file
// carries are handed over by their own registrars; the names of the others
// (no CPU body here, never launched) by placeholder registrars under their
// short identifier.

#include <vector>

#include "DisparityGenerator/DisparityGeneratorPlugin.h"
#include "PluginBase/qirKernelRegistration.h"
#include "SphericalKernels.h"

namespace Quennel {
namespace Research {
namespace Disparity {

namespace {

// Its own rows, after the head it shares with the blender.
const RegistrarTableEntry kOwnRows[] = {
    {"0e29949ef8aa", 16}, {"ccb7d92899d3", 16}, {"3b47a91bc3c8", 4},  {"54a44d54001c", 8},  {"30a6261d3f32", 16},
    {"b72b2bbd9578", 8},  {"a70322c27277", 4},  {"c62826f37557", 4},  {"4e6dca595a6f", 4},  {"f4dc0af406aa", 4},
    {"a53e97f441a1", 16}, {"9abd89253659", 32}, {"3cff940db343", 16}, {"1ebca2d85446", 16}, {"ddd9f4c286b7", 4},
    {"b56ee71f2fd6", 16}, {"0dc585a8e92f", 16}, {"fead5360ab95", 16}, {"15bc6ded304f", 16}, {"0c44fbe9d3e9", 16},
    {"7ec93c427811", 16}, {"3f78e62abf4b", 16}, {"f83e5fe0b624", 16}, {"5e34fad9552c", 16}, {"52afd97bdf7c", 4},
    {"7b6f1579ac30", 4},  {"ddb153bb9ce9", 16}, {"93cb157e15f7", 16}, {"b8b0763df7db", 16}, {"eef8d647d9a8", 16},
    {"01423e4b8ae2", 16}, {"3444288aa1c7", 16}, {"9bf918b17257", 16}, {"73d721510156", 4},  {"b4e137d64c39", 16},
    {"608517e73dc4", 16}, {"a129f60c1ff1", 16},
};

const std::vector<RegistrarTableEntry>& entries()
{
    static const std::vector<RegistrarTableEntry> all =
        tableWithSharedHead(kOwnRows, sizeof(kOwnRows) / sizeof(kOwnRows[0]));
    return all;
}

RegistrarTable& table()
{
    using namespace Qir::MotionEstimator::SphericalKernels;
    static RegistrarTable t(entries().data(), entries().size(),
                            {&warpRegistrar, &nccRegistrar, &maskedNccRegistrar, &displacementRegistrar});
    return t;
}

} // namespace

void registerPrecompiledKernels() { table().registerAll(); }

int registrarCount() { return static_cast<int>(table().registrars().size()); }

int variantCount() { return table().variantCount(); }

std::vector<TableRow> tableRows()
{
    std::vector<TableRow> rows;
    const std::vector<KernelRegistrar*>& registrars = table().registrars();
    for (std::size_t i = 0; i < registrars.size(); ++i)
        rows.push_back({registrars[i]->identifier(), RegistrarTable::recordsOf(*registrars[i]), entries()[i].variants});
    return rows;
}

} // namespace Disparity
} // namespace Research
} // namespace Quennel
