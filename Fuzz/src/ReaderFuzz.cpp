// One libFuzzer target per text reader; the build names the reader.
#include <Fuzz/TextReaders.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const TessimFuzz::Reader* reader = TessimFuzz::findReader(TESSIM_FUZZ_READER);
    if (!reader)
        std::abort();
    reader->read(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
