// MAT files of images and matcher records, read back with vnl's reader.
#include <Tracker/ImageBuffer.h>
#include <Tracker/MatchState.h>

#include <TestSupport/ScratchDir.h>

#include <vnl/vnl_matlab_read.h>
#include <vnl/vnl_matrix.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using Norv::Image::ImageBuffer;

// One named matrix of a MAT file, indexed (row, column).
struct Variable {
    std::string name;
    vnl_matrix<double> values;
};

// Collects the variables of a file in stored order. A file that cannot be opened gives an empty
// list, and a bad header or data block ends the loop with what was read so far, so callers check
// the count before indexing.
std::vector<Variable> readMat(const std::string& path)
{
    std::vector<Variable> out;
    std::ifstream in(path, std::ios::binary);
    // Reading the last variable does not itself set the end-of-file flag; without the peek, one
    // more header would be tried on an exhausted stream.
    while (in.good() && in.peek() != std::char_traits<char>::eof()) {
        vnl_matlab_readhdr header(in);
        if (!header)
            break;
        Variable v;
        v.name = header.name();
        // read_data fills the rows through the pointers of data_array, so the matrix must have its
        // size first.
        v.values.set_size(static_cast<unsigned>(header.rows()), static_cast<unsigned>(header.cols()));
        if (!header.read_data(v.values.data_array()))
            break;
        out.push_back(v);
    }
    return out;
}

// Encodes the position in the value: (3, 2) in channel 1 holds 3 + 20 + 100 + 0.5 = 123.5. Values
// stay distinct while width and height are at most 10, and the half shows up any rounding to
// integers.
ImageBuffer<float> filled(int w, int h, int depth)
{
    ImageBuffer<float> b(w, h, depth);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < depth; ++c)
                b.at(x, y, c) = static_cast<float>(x + 10 * y + 100 * c) + 0.5f;
    return b;
}

TEST(MatFiles, EachChannelIsAMatrixOfRowsByColumnsNamedAfterTheBase)
{
    TessimTest::ScratchDir dir("mat-files");
    const std::string file = dir.file("rgb.mat");
    filled(5, 4, 3).writeMat(file);
    const std::vector<Variable> vars = readMat(file);
    ASSERT_EQ(vars.size(), 3u);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(vars[c].name, "image" + std::to_string(c));
        ASSERT_EQ(vars[c].values.rows(), 4u);
        ASSERT_EQ(vars[c].values.cols(), 5u);
        // Row 2, column 3 is pixel x = 3, y = 2; a transposed write would put 32.5 in channel 0
        // instead of 23.5.
        EXPECT_EQ(vars[c].values(2, 3), 3 + 20 + 100 * c + 0.5);
        EXPECT_EQ(vars[c].values(0, 0), 100 * c + 0.5);
    }
}

TEST(MatFiles, ASequenceNumbersItsFilesAfterThePrefix)
{
    TessimTest::ScratchDir dir("mat-files");
    Norv::Image::writeMatSequence({filled(3, 2, 1), filled(2, 1, 1)}, dir.file("level_"));
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"level_0.mat", "level_1.mat"}));
    const std::vector<Variable> second = readMat(dir.file("level_1.mat"));
    ASSERT_EQ(second.size(), 1u);
    // The two images differ in width, 3 and 2, so this also shows that the files are in sequence
    // order.
    EXPECT_EQ(second[0].values.cols(), 2u);
}

TEST(MatFiles, AMatchRecordWritesItsLevelsAndItsSamplesAsZerosAndOnes)
{
    TessimTest::ScratchDir dir("mat-files");
    Norv::Image::PatternMatchState state;
    state.patternLevels = {filled(5, 4, 1), filled(3, 2, 1)};
    state.searchLevels = {filled(9, 8, 1)};
    // The stray position is out of its level and left out.
    state.patternSamples = {{{0, 0}, {4, 3}, {2, 1}, {7, 1}}};
    state.writeMat(dir.file("m_"));
    // One sample list for two pattern levels gives one pix file: the lists are written by their
    // own count.
    EXPECT_EQ(dir.list(), (std::vector<std::string>{"m_pat_0.mat", "m_pat_1.mat", "m_pix_0.mat", "m_src_0.mat"}));
    const std::vector<Variable> pix = readMat(dir.file("m_pix_0.mat"));
    ASSERT_EQ(pix.size(), 1u);
    ASSERT_EQ(pix[0].values.rows(), 4u);
    ASSERT_EQ(pix[0].values.cols(), 5u);
    double ones = 0;
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 5; ++c) {
            const double v = pix[0].values(r, c);
            EXPECT_TRUE(v == 0 || v == 1);
            ones += v;
        }
    // Four positions, three ones. Were (7, 1) turned into an index unchecked, 1 * 5 + 7 = 12 would
    // mark pixel (2, 2) and make the sum 4.
    EXPECT_EQ(ones, 3);
    // Sample (4, 3) is x, y and so lands in row 3, column 4.
    EXPECT_EQ(pix[0].values(3, 4), 1);
    EXPECT_EQ(pix[0].values(1, 2), 1);
    EXPECT_EQ(readMat(dir.file("m_src_0.mat"))[0].values.rows(), 8u);
}

TEST(MatFiles, AnUnwritableFileLosesNothingAndDoesNotThrow)
{
    TessimTest::ScratchDir dir("mat-files");
    // Keeps anything the failed write prints out of the test log; the text is dropped, not
    // compared.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(filled(2, 2, 1).writeMat(dir.file("missing/folder/x.mat")));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(dir.list().empty());
}

} // namespace
