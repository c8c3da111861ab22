/*
 * Checks how QnProcessorInfo turns CPUID registers into vendor, family and cache descriptions. A
 * fake processor supplies register values by leaf number through the function given to the
 * constructor, so results do not depend on the host; only the last test uses the real one. Intel
 * data arrives as one-byte descriptors in leaf 2, AMD data as packed fields in the extended
 * leaves. Expected values are read back through the getters or from text printed into memory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include <libTessimVR/Base/qnProcessorInfo.h>

namespace {

// Packs four characters with the first in the lowest byte, as CPUID returns text: "Genu" becomes
// 0x756E6547. Going through unsigned char stops a negative char from filling the upper bits.
std::uint32_t text4(const char* s)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// A fake processor: leaf values by number, with the leaf-2 read count recorded.
struct FakeCpu {
    std::map<std::uint32_t, QnCpuidRegisters> leaves;
    int leaf2Reads = 0;

    FakeCpu(const char* vendor, std::uint32_t maxLeaf, std::uint32_t leaf1Eax)
    {
        // CPUID delivers the vendor text in the order ebx, edx, ecx, while the structure lists ecx
        // before edx; hence the last four characters come before the middle four. The vendor must
        // have at least 12 characters.
        leaves[0] = {maxLeaf, text4(vendor), text4(vendor + 8), text4(vendor + 4)};
        leaves[1] = {leaf1Eax, 0, 0, 0};
    }
    QnCpuidFunction function()
    {
        // The function holds a pointer to this fake, which must be alive whenever it is called. A
        // leaf without an entry gives value-initialised registers.
        return [this](std::uint32_t leaf) {
            if (leaf == 2)
                ++leaf2Reads;
            const auto it = leaves.find(leaf);
            return it == leaves.end() ? QnCpuidRegisters{} : it->second;
        };
    }
};

std::string printedCache(const QnProcessorInfo& info, int level, int kind)
{
    char buffer[512] = {};
    // One byte less than the zeroed buffer is offered, so the text stays terminated. Closing the
    // stream flushes it and must come before the buffer is read.
    std::FILE* f = fmemopen(buffer, sizeof buffer - 1, "w");
    info.printCache(level, kind, f);
    std::fclose(f);
    return buffer;
}

} // namespace

TEST(LibProcessorInfo, IntelDescriptorGivesL1DataCache)
{
    // In 0x000306A9 the lowest hex digit is the stepping, 9, the next the model, 0xA = 10, and the
    // third the family, 6. The 3 higher up is not added to the model.
    FakeCpu cpu("GenuineIntel", 2, 0x000306A9);
    cpu.leaves[2] = {0x00002C01, 0x80000000, 0, 0}; // ebx carries no descriptors
    QnProcessorInfo info(cpu.function());
    EXPECT_STREQ(info.getManufacturerId(), "GenuineIntel");
    EXPECT_EQ(info.getFamily(), 6);
    EXPECT_EQ(info.getModel(), 10);
    EXPECT_EQ(info.getStepping(), 9);
    QnCacheInfo l1;
    ASSERT_TRUE(info.getL1DataCache(l1));
    EXPECT_EQ(l1.size, 32768);
    EXPECT_EQ(l1.ways, 8);
    EXPECT_EQ(l1.lineSize, 64);
    EXPECT_EQ(l1.linesPerTag, 0);
    EXPECT_EQ(info.getL1DataCacheSize(), 32768);
    EXPECT_EQ(info.getCaches().size(), 1u);
}

TEST(LibProcessorInfo, LeafTwoIsReadAsOftenAsItAsks)
{
    FakeCpu cpu("GenuineIntel", 2, 0);
    // The low byte of eax asks for three reads, yet the result has five descriptions and not
    // fifteen, so repeated reads do not add the same descriptors again.
    cpu.leaves[2] = {0x49300003, 0x0000000A, 0x7D2C0000, 0x000000FF};
    QnProcessorInfo info(cpu.function());
    EXPECT_EQ(cpu.leaf2Reads, 3);
    // eax skips its low byte: 0x30, 0x49; ebx: 0x0A; ecx: 0x2C, 0x7D; 0xFF and 0x00 add nothing.
    ASSERT_EQ(info.getCaches().size(), 5u);
    QnCacheInfo c;
    ASSERT_TRUE(info.getL3Cache(c));
    EXPECT_EQ(c.size, 4194304);
    EXPECT_EQ(c.ways, 16);
    ASSERT_TRUE(info.getL2Cache(c));
    EXPECT_EQ(c.size, 2097152);
    EXPECT_EQ(info.getL1InstructionCacheSize(), 32768);
    // Code 0x0A in ebx is met before 0x2C in ecx; both describe level-1 data, and the getter
    // returns the earlier one, 8192 bytes.
    EXPECT_EQ(info.getL1DataCacheSize(), 8192) << "the first level-1 data description wins";
}

TEST(LibProcessorInfo, DescriptorTableRows)
{
    // Levels count from zero, so 0 is L1 and 2 is L3. Kind 0 is an instruction cache, 1 a data
    // cache and 2 a unified one.
    struct Row {
        std::uint8_t code;
        int level, kind;
        std::int64_t size, lineSize, ways;
    } rows[] = {
        {0x06, 0, 0, 8192, 32, 4},     {0x0A, 0, 1, 8192, 32, 2},      {0x2C, 0, 1, 32768, 64, 8},
        {0x30, 0, 0, 32768, 64, 8},    {0x3A, 1, 2, 196608, 64, 6},    {0x41, 1, 2, 131072, 32, 4},
        {0x49, 2, 2, 4194304, 64, 16}, {0x4C, 2, 2, 12582912, 64, 12}, {0x7D, 1, 2, 2097152, 64, 8},
        {0x87, 1, 2, 1048576, 64, 8},
    };
    for (const Row& r : rows) {
        // A new object per row starts with no caches, because the fake reports 0 as its highest
        // leaf. The single entry found afterwards must therefore come from the added code.
        QnProcessorInfo info(FakeCpu("GenuineIntel", 0, 0).function());
        info.addDescriptor(r.code);
        ASSERT_EQ(info.getCaches().size(), 1u) << std::hex << int(r.code);
        const QnCacheInfo& c = info.getCaches().front();
        EXPECT_EQ(c.level, r.level) << std::hex << int(r.code);
        EXPECT_EQ(c.kind, r.kind) << std::hex << int(r.code);
        EXPECT_EQ(c.size, r.size) << std::hex << int(r.code);
        EXPECT_EQ(c.lineSize, r.lineSize) << std::hex << int(r.code);
        EXPECT_EQ(c.ways, r.ways) << std::hex << int(r.code);
        EXPECT_EQ(c.linesPerTag, 0);
        EXPECT_EQ(c.associativity, 0);
    }
    QnProcessorInfo none(FakeCpu("GenuineIntel", 0, 0).function());
    for (int code : {0x00, 0xFF, 0x01, 0x50})
        none.addDescriptor(static_cast<std::uint8_t>(code));
    EXPECT_TRUE(none.getCaches().empty()) << "codes outside the table add nothing";
}

TEST(LibProcessorInfo, RegisterWithBit31AddsNothing)
{
    QnProcessorInfo info(FakeCpu("GenuineIntel", 0, 0).function());
    // Code 0x2C is valid and appears twice, but bit 31 voids the whole register. The second
    // argument set to true skips the low byte, which in eax holds the read count and not a
    // descriptor.
    info.addDescriptorRegister(0x80002C2C, false);
    EXPECT_TRUE(info.getCaches().empty());
    info.addDescriptorRegister(0x0000002C, true);
    EXPECT_TRUE(info.getCaches().empty());
    info.addDescriptorRegister(0x0000002C, false);
    EXPECT_EQ(info.getCaches().size(), 1u);
}

TEST(LibProcessorInfo, AmdExtendedLeavesGiveL1AndL2)
{
    FakeCpu cpu("AuthenticAMD", 1, 0x00100F22);
    // This leaf reports the highest extended leaf, which must reach 0x80000006 for the L2 data to
    // be used.
    cpu.leaves[0x80000000] = {0x80000006, 0, 0, 0};
    // From the top byte down, a register holds the size in KB, ways, lines per tag and line size.
    // 0x40020140 gives 64 KB, 2, 1 and 64 bytes; 0x20040180 gives 32 KB, 4, 1 and 128.
    cpu.leaves[0x80000005] = {0, 0, 0x40020140, 0x20040180};
    // The upper 16 bits hold the size in KB, 0x0200 = 512, and the low byte the line size, 0x40 =
    // 64.
    cpu.leaves[0x80000006] = {0, 0, 0x02006140, 0};
    QnProcessorInfo info(cpu.function());
    EXPECT_STREQ(info.getManufacturerId(), "AuthenticAMD");
    ASSERT_EQ(info.getCaches().size(), 3u);
    QnCacheInfo c;
    ASSERT_TRUE(info.getL1DataCache(c));
    EXPECT_EQ(c.size, 64 * 1024);
    EXPECT_EQ(c.ways, 2);
    EXPECT_EQ(c.linesPerTag, 1);
    EXPECT_EQ(c.lineSize, 64);
    ASSERT_TRUE(info.getL1InstructionCache(c));
    EXPECT_EQ(c.size, 32 * 1024);
    EXPECT_EQ(c.ways, 4);
    EXPECT_EQ(c.lineSize, 128);
    ASSERT_TRUE(info.getL2Cache(c));
    EXPECT_EQ(c.size, 512 * 1024);
    EXPECT_EQ(c.ways, 6);
    EXPECT_EQ(c.linesPerTag, 1);
    EXPECT_EQ(c.associativity, 0);
    EXPECT_EQ(printedCache(info, 1, 2),
              "L2 Unified Cache:\n\t524288 bytes\n\t1 lines per tag\n\t64 bytes per line\n\t6-way set associative\n");
}

TEST(LibProcessorInfo, AmdAssociativityCodes)
{
    struct Case {
        std::uint32_t code;
        int associativity;
        std::int64_t ways;
        const char* line;
    } cases[] = {
        {1, 1, 0, "\tDirect mapped\n"}, {15, 2, 0, "\tFully Associative\n"}, {8, 0, 8, "\t8-way set associative\n"}};
    for (const Case& k : cases) {
        FakeCpu cpu("AuthenticAMD", 1, 0x10);
        cpu.leaves[0x80000000] = {0x80000006, 0, 0, 0};
        // The shift puts the code into bits 12 to 15. Codes 1 and 15 are reported through
        // associativity and leave ways at 0, so a caller must look at both fields.
        cpu.leaves[0x80000006] = {0, 0, 0x01000040u | (k.code << 12), 0};
        QnProcessorInfo info(cpu.function());
        QnCacheInfo c;
        ASSERT_TRUE(info.getL2Cache(c));
        EXPECT_EQ(c.associativity, k.associativity);
        EXPECT_EQ(c.ways, k.ways);
        EXPECT_NE(printedCache(info, 1, 2).find(k.line), std::string::npos);
    }
}

TEST(LibProcessorInfo, AmdWithoutExtendedLeavesHasNoCaches)
{
    // The vendor is recognised in lower case too. With 0x80000004 as the highest extended leaf,
    // the cache leaves above it are not used.
    FakeCpu cpu("authenticamd", 1, 0x10);
    cpu.leaves[0x80000000] = {0x80000004, 0, 0, 0};
    cpu.leaves[2] = {0x00002C01, 0, 0, 0};
    QnProcessorInfo info(cpu.function());
    EXPECT_TRUE(info.getCaches().empty()) << "the AMD path does not fall back to leaf 2";
    EXPECT_EQ(info.getL1DataCacheSize(), 0);
    EXPECT_EQ(printedCache(info, 0, 1), "No details for L1 Data Cache\n");
}

TEST(LibProcessorInfo, UnknownLevelAndKindNames)
{
    QnProcessorInfo info(FakeCpu("GenuineIntel", 0, 0).function());
    // Level 3 lies past the last named level, L3 at index 2, so printing falls back to a generic
    // name instead of reading beyond the names.
    EXPECT_EQ(printedCache(info, 3, 1), "No details for Unknown Cache Level Data Cache\n");
    EXPECT_STREQ(cacheKindName(7), "Unknown Cache Type");
    EXPECT_STREQ(cacheLevelName(2), "L3");
}

TEST(LibProcessorInfo, RealProcessorIsDescribed)
{
    // The host is not known here, so only the form is checked: a vendor text of 12 characters on
    // x86-64, and printed output that begins with the manufacturer line.
    const QnProcessorInfo& info = qnGlobalProcessorInfo();
#if defined(__x86_64__)
    EXPECT_STRNE(info.getManufacturerId(), "Unknown");
    EXPECT_EQ(std::string(info.getManufacturerId()).size(), 12u);
#endif
    char buffer[2048] = {};
    std::FILE* f = fmemopen(buffer, sizeof buffer - 1, "w");
    info.print(f);
    std::fclose(f);
    EXPECT_EQ(std::string(buffer).rfind("Manufacturer ID: ", 0), 0u);
}
