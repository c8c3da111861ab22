// Every file of the fuzz targets' corpora through the ordinary build's readers: the seeds
// the fuzzers start from, and every input a fuzzer once found and that was added, stay
// read or refused without a crash.
#include <Fuzz/TextReaders.h>

#include <TestSupport/AmbrelRun.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryFileOfEveryReaderIsReadOrRefused)
{
    for (const TessimFuzz::Reader& reader : TessimFuzz::readers()) {
        const fs::path folder = fs::path(TESSIM_FUZZ_CORPUS) / reader.name;
        ASSERT_TRUE(fs::is_directory(folder)) << folder;
        int files = 0, taken = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            ++files;
            bool read = false;
            EXPECT_NO_THROW(read = reader.read(TessimTest::readText(entry.path().string()))) << entry.path();
            taken += read ? 1 : 0;
        }
        EXPECT_GT(files, 0) << reader.name;
        // A fuzzer that starts from refusals only rarely gets past the first lines.
        EXPECT_GT(taken, 0) << reader.name << ": no file of its corpus is taken";
    }
}

TEST(FuzzCorpus, EveryReaderHasACorpusFolder)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(TESSIM_FUZZ_CORPUS))
        EXPECT_NE(TessimFuzz::findReader(entry.path().filename().string()), nullptr) << entry.path();
    EXPECT_EQ(TessimFuzz::findReader("no such reader"), nullptr);
}

} // namespace
