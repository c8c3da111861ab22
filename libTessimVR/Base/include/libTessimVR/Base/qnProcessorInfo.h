#pragma once
// The processor's vendor, family, model, stepping and caches, read with cpuid.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>

struct QnCacheInfo {
    int level = 0;         // 0 first, 1 second, 2 third level
    int kind = 0;          // 0 instruction, 1 data, 2 unified
    std::int64_t size = 0; // bytes
    std::int64_t linesPerTag = 0;
    std::int64_t lineSize = 0;
    std::int64_t ways = 0;
    int associativity = 0; // 0 set associative (`ways`), 1 direct mapped, 2 fully associative
};

struct QnCpuidRegisters {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Source of cpuid leaves; tests feed their own register values.
using QnCpuidFunction = std::function<QnCpuidRegisters(std::uint32_t leaf)>;

// The real instruction on x86-64; zeros elsewhere.
QnCpuidRegisters qnCpuid(std::uint32_t leaf);

class QnProcessorInfo {
public:
    // Reads the real processor.
    QnProcessorInfo();
    // Reads through `cpuid` in place of the instruction.
    explicit QnProcessorInfo(const QnCpuidFunction& cpuid);

    void query(const QnCpuidFunction& cpuid);

    bool findCache(int level, int kind, QnCacheInfo& out) const;
    bool getL1DataCache(QnCacheInfo& out) const { return findCache(0, 1, out); }
    bool getL1InstructionCache(QnCacheInfo& out) const { return findCache(0, 0, out); }
    bool getL2Cache(QnCacheInfo& out) const { return findCache(1, 2, out); }
    bool getL3Cache(QnCacheInfo& out) const { return findCache(2, 2, out); }
    int getL1DataCacheSize() const;
    int getL1InstructionCacheSize() const;
    int getL2CacheSize() const;

    void print(std::FILE* stream) const;
    void printCache(int level, int kind, std::FILE* stream) const;

    // Appends every descriptor-table cache with this leaf-2 descriptor byte.
    void addDescriptor(std::uint8_t descriptor);
    // Nothing when bit 31 is set; else the four bytes (the low one unless skipped).
    void addDescriptorRegister(std::uint32_t value, bool skipLowByte);

    const char* getManufacturerId() const { return manufacturerId_; }
    int getFamily() const { return family_; }
    int getModel() const { return model_; }
    int getStepping() const { return stepping_; }
    const std::list<QnCacheInfo>& getCaches() const { return caches_; }

private:
    void queryIntelDescriptors(const QnCpuidFunction& cpuid);
    void queryAmdCaches(const QnCpuidFunction& cpuid);
    int cacheSize(int level, int kind) const;

    char manufacturerId_[16] = "Unknown";
    int family_ = 0;
    int model_ = 0;
    int stepping_ = 0;
    std::list<QnCacheInfo> caches_;
};

const char* cacheLevelName(int level);
const char* cacheKindName(int kind);

// The process-wide description of the machine's processor, built once on first use
// (and at library load).
const QnProcessorInfo& qnGlobalProcessorInfo();
