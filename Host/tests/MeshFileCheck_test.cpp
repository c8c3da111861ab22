// The checks ReadMesh makes before the geometry reader sees a file.
#include "TestSupport.h"

#include <ambrel/MeshFileCheck.h>

#include <Norv/Image/Memory.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

using namespace AmbrelTest;

namespace {

// Returns only the problem text, where an empty string means the bytes were accepted. The
// verdict's stopped flag is dropped here, so a test that cares about stopping has to call
// checkMeshBytes itself.
std::string checked(const std::string& bytes, const std::string& extension)
{
    return Ambrel::checkMeshBytes(bytes, extension).problem;
}

// The header stops right after end_header, so each case appends only a body: three lines of three
// numbers, then one face line such as "3 0 1 2". Other tests edit this text by searching for
// "vertex 3" and "face 1" and by replacing its first three letters, so those pieces must stay as
// they are.
const std::string kAsciiPly = "ply\nformat ascii 1.0\ncomment a triangle\nelement vertex 3\nproperty float x\n"
                              "property float y\nproperty float z\nelement face 1\n"
                              "property list uchar int vertex_indices\nend_header\n";

} // namespace

// Each row gives the check a whole file in memory and the exact answer expected. For "a vertex
// short" the body is 16 bytes and a vertex takes at least 6 (three digits, each with a separator),
// so 16 / 6 leaves room for 2 of the 3 declared. In "binary vertices after faces, cut" the 9 body
// bytes could hold two 4-byte vertices, so the count alone does not give it away. The face uses 4
// bytes, and the 5 left hold one whole vertex.
TEST(MeshFileCheck, HeadersAndBodiesThatFitPassAndTheRestSayWhy)
{
    // Strings with zero bytes inside are built with an explicit length, because the plain
    // constructor would end them at the first zero. Whoever edits such a literal must correct its
    // length too. The lengths matter to the cases: a binary STL of one triangle is 80 + 4 + 50
    // bytes, and the GLB that just fits is 12 bytes of header, 8 of chunk header and 8 of content,
    // which is the 0x1c (28) it declares.
    struct Case {
        const char* what;
        std::string bytes, extension, problem;
    } cases[] = {
        {"a triangle", kAsciiPly + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", ".ply", ""},
        {"the last value without a line end", kAsciiPly + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2", ".ply", ""},
        {"Windows line ends", "ply\r\nformat ascii 1.0\r\nelement vertex 1\r\nproperty float x\r\nend_header\r\n7\r\n",
         ".ply", ""},
        {"a body one value short", kAsciiPly + "0 0 0\n1 0 0\n0 1 0\n3 0 1", ".ply", "ends after 0 of its 1 faces"},
        {"a vertex short", kAsciiPly + "0 0 0\n1 0 0\n0 1\n", ".ply",
         "declares 3 vertices, the file can hold at most 2"},
        {"a line without its list, more lines after", kAsciiPly + "0 0 0\n1 0 0 \n0 1 0\n\n\n3 0 1 2 7 8 9\n", ".ply",
         ""},
        {"the last line cut", kAsciiPly + "0 0 0\n1 0 0\n0 1 0\n3 0 1\n\n", ".ply", "ends after 0 of its 1 faces"},
        {"lines missing", kAsciiPly + "0 0 0 1 0 0 0 1 0 3 0 1 2\n", ".ply", "ends after 1 of its 3 vertices"},
        {"a list of negative length", kAsciiPly + "0 0 0\n1 0 0\n0 1 0\n-3 0 1 2\n", ".ply",
         "the length '-3' of a list in face 0 is not a whole number from 0 up"},
        {"a count past the reader's", "ply\nformat ascii 1.0\nelement vertex 99999999999\nend_header\n", ".ply",
         "declares 99999999999 vertices, more than the reader can count"},
        {"a negative count", "ply\nformat ascii 1.0\nelement vertex -1\nend_header\n", ".ply",
         "its count of vertices '-1' is not a whole number from 0 up"},
        {"no format", "ply\nelement vertex 0\nend_header\n", ".ply", "its header has no format line"},
        {"an unknown format", "ply\nformat text 1.0\nend_header\n", ".ply", "its format 'text' is none of PLY's"},
        {"an unknown type", "ply\nformat ascii 1.0\nelement vertex 1\nproperty half x\nend_header\n1\n", ".ply",
         "its property 'x' has a type that is none of PLY's"},
        {"not a PLY at all", "solid\n", ".ply", "does not start with the line \"ply\""},
        // The reader takes a PLY by its first line whatever the file's name or the case.
        {"a PLY in capitals", "PLY" + kAsciiPly.substr(3) + "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", ".ply", ""},
        {"a PLY by another name", "PLY" + kAsciiPly.substr(3) + "0 0 0\n", ".txt",
         "declares 3 vertices, the file can hold at most 1"},
        {"a PLY after a line end, more on its first line",
         "\r\nply extra\nformat ascii 1.0\nelement vertex 2000000000\nproperty float x\nend_header\n0\n", "",
         "declares 2000000000 vertices, the file can hold at most 1"},
        {"binary, exact",
         "ply\nformat binary_big_endian 1.0\nelement vertex 2\nproperty double x\nend_header\n" + std::string(16, 'x'),
         ".ply", ""},
        {"binary, a byte short",
         "ply\nformat binary_big_endian 1.0\nelement vertex 2\nproperty double x\nend_header\n" + std::string(15, 'x'),
         ".ply", "declares 2 vertices, the file can hold at most 1"},
        // A big-endian list count of 256 items of four bytes: 1,024 bytes the file lacks.
        {"binary, a list longer than the file",
         "ply\nformat binary_big_endian 1.0\nelement face 1\nproperty list ushort int i\nend_header\n" +
             std::string("\1\0", 2) + std::string(8, '\0'),
         ".ply", "ends after 0 of its 1 faces"},
        {"a huge element of no properties",
         "ply\nformat binary_little_endian 1.0\nelement vertex 5000000000\nend_header\n", ".ply",
         "declares 5000000000 vertices, more than the reader can count"},
        {"an element of no properties past the file",
         "ply\nformat binary_little_endian 1.0\nelement vertex 300\nend_header\n", ".ply",
         "declares 300 vertices, the file can hold at most 0"},
        {"binary vertices after faces, cut",
         "ply\nformat binary_little_endian 1.0\nelement face 1\nproperty list uchar uchar i\nelement vertex 2\n"
         "property float x\nend_header\n" +
             std::string("\3\0\1\2", 4) + std::string(5, '\0'),
         ".ply", "ends after 1 of its 2 vertices"},
        {"text STL", "solid cube\nfacet normal 0 0 1\nendsolid\n", ".stl", ""},
        {"binary STL of one triangle", std::string(80, ' ') + std::string("\1\0\0\0", 4) + std::string(50, '\0'),
         ".stl", ""},
        {"binary STL whose header starts like a PLY",
         "ply" + std::string(77, ' ') + std::string("\1\0\0\0", 4) + std::string(50, '\0'), ".stl", ""},
        {"binary STL header cut", std::string(40, ' '), ".stl", "is shorter than the 84 bytes of a binary STL header"},
        {"OFF", "OFF\n# corners\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", ".off", ""},
        {"OFF with its counts on the first line", "OFF 3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", ".off", ""},
        {"OFF faces past the file", "OFF\n3 1000 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", ".off",
         "declares 1000 faces, the file can hold at most 1"},
        {"OFF counts that are no numbers", "OFF\nnan 1 0\n", ".off",
         "its count of vertices 'nan' is not a whole number from 0 up"},
        {"OFF without counts", "OFF\n", ".off", "has no counts of vertices and faces"},
        // The reader takes a file starting "off", in either case, as OFF whatever its name.
        {"OFF by another name", "OFF\n2000000000 1 0\n0 0 0\n", ".txt",
         "declares 2000000000 vertices, the file can hold at most 1"},
        {"OFF in lower case", "off\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", ".off", ""},
        {"GLB version 1 content past the file",
         std::string("glTF\1\0\0\0\x1c\0\0\0\xff\0\0\0\0\0\0\0", 20) + std::string(8, ' '), ".glb",
         "declares a content of 255 bytes, the file holds 8 after its header"},
        {"GLB longer than the file", std::string("glTF\2\0\0\0\xff\xff\0\0", 12), ".glb",
         "declares 65535 bytes, the file has 12"},
        {"GLB without its magic", "GLTF", ".glb", "does not start with the GLB magic \"glTF\""},
        // A JSON chunk of 8 bytes that just fits, and one that claims a byte past the file.
        {"GLB chunk just fitting", std::string("glTF\2\0\0\0\x1c\0\0\0\x08\0\0\0JSON{}      ", 28), ".glb", ""},
        {"GLB chunk a byte past the file", std::string("glTF\2\0\0\0\x1c\0\0\0\x09\0\0\0JSON{}      ", 28), ".glb",
         "declares a chunk 0 of 9 bytes, the file holds 8 after it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole message is compared, so a change of wording in the check has to be made in the
        // table as well. EXPECT lets the remaining rows run after a mismatch, and the trace above
        // tells which row it was.
        EXPECT_EQ(checked(c.bytes, c.extension), c.problem);
    }
}

// Needs the Assimp sample models installed at this absolute path. If the folder is missing, the
// iterator throws and the test fails instead of being skipped.
TEST(MeshFileCheck, TheSampleModelsPass)
{
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator("/usr/share/assimp/models")) {
        // Samples the reader refuses as well: a binary PLY whose body is shorter than its
        // header says (70,048 of 70,051 vertices), a text PLY whose rows (the last one too)
        // lack the list its header gives them, a GLB shorter than its declared length; and
        // an OFF that declares 4 faces and holds 2. Every other format too: PLY and OFF are
        // known by their first bytes, whatever the name.
        const std::string name = entry.path().filename().string();
        // The four names are compared without their folder, so a file with such a name is passed
        // over wherever it lies in the tree. Folders the iterator yields are dropped here too,
        // before they are counted.
        if (!entry.is_regular_file() || entry.path().string().find("/invalid/") != std::string::npos ||
            name == "pond.0.ply" || name == "issue623.ply" || name == "BoxTextured.glb" || name == "invalid.off")
            continue;
        SCOPED_TRACE(entry.path().string());
        ++files;
        EXPECT_EQ(Ambrel::checkMeshFile(entry.path().string()).problem, "");
    }
    // Guards against an empty success: with a bare or nearly bare sample folder the loop would
    // check next to nothing and still pass.
    EXPECT_GT(files, 20);
}

TEST(MeshFileCheck, FilesTooBigForTheLimitAndLongChecksThatStop)
{
    // A text file of 40 MB: more than a limit of 0.5 GB can read, and long enough to be stopped.
    std::string body = kAsciiPly;
    // The header must agree with the 4,000,000 lines added below, and with no faces the body can
    // end after the vertices. The 8 and the 6 are the lengths of the searched texts. If a text
    // were not found, replace would throw.
    body.replace(body.find("vertex 3"), 8, "vertex 4000000");
    body.replace(body.find("face 1"), 6, "face 0");
    for (int i = 0; i < 4000000; ++i)
        body += "0.5 1.5 2.5\n";
    // The limit is not an argument of the check but shared state, so it holds for each later check
    // until it is set again.
    Norv::Image::Memory::setImageLimit(500000000);
    // rfind with position 0 finds the text only at the very start, so this tests a prefix and
    // leaves the rest of the message, after "(set ", open.
    EXPECT_EQ(checked(body, ".ply").rfind("reading it needs 0.64 GB, more than the limit of 0.5 GB (set ", 0), 0u)
        << checked(body, ".ply");
    // The expected 0.72 GB comes to about 24 bytes of memory for each of the 30,000,000 bytes in
    // the file.
    EXPECT_EQ(checked(std::string(30000000, 'v'), ".obj").rfind("reading it needs 0.72 GB, more than the limit", 0),
              0u);
    // Must come before the stopping check: under the 0.5 GB limit this same body gets the memory
    // message, while below an empty problem is expected.
    Norv::Image::Memory::setImageLimit(0);
    int asked = 0;
    std::vector<double> fractions;
    // The first callback answers true on its third call, which asks the check to stop. The second
    // collects the progress values.
    const Ambrel::MeshFileVerdict stopped = Ambrel::checkMeshBytes(
        body, ".ply", [&asked] { return ++asked == 3; }, [&fractions](double f) { fractions.push_back(f); });
    EXPECT_TRUE(stopped.stopped);
    // A stopped check also has an empty problem, so callers must look at stopped before they take
    // an empty problem as a pass.
    EXPECT_EQ(stopped.problem, "");
    // Exactly three shows that the question is not asked again once it has been answered with
    // true.
    EXPECT_EQ(asked, 3);
    // Progress comes as often as the question, the stopping round included. This is an ASSERT
    // because the lines below index the third value.
    ASSERT_EQ(fractions.size(), 3u);
    EXPECT_GT(fractions[2], fractions[0]);
    EXPECT_LT(fractions[2], 1.0);
    // Without callbacks nothing can ask for a stop, so the same long body must come back with the
    // flag unset.
    EXPECT_FALSE(Ambrel::checkMeshBytes(body, ".ply").stopped);
}

// The type of the path decides before its extension or content does, which is why the folder and
// the pipe carry mesh extensions.
TEST(MeshFileCheck, OnlyRegularFilesAreOpened)
{
    ScratchDir dir;
    std::filesystem::create_directory(dir.file("folder.obj"));
    // Nothing ever writes to this pipe, so a plain open for reading would block. A check that
    // opened the file before looking at its type would hang the test here.
    ASSERT_EQ(mkfifo(dir.file("pipe.ply").c_str(), 0600), 0);
    EXPECT_EQ(Ambrel::checkMeshFile(dir.file("folder.obj")).problem, "it is a folder");
    EXPECT_EQ(Ambrel::checkMeshFile(dir.file("pipe.ply")).problem, "it is a FIFO (a named pipe)");
    EXPECT_EQ(Ambrel::checkMeshFile("/dev/null").problem, "it is a device");
    // This is the system's own text for a missing path, not one worded by the check.
    EXPECT_EQ(Ambrel::checkMeshFile(dir.file("missing.obj")).problem, "No such file or directory");
    // A link is judged by what it points to, so the answer is that of the folder and not one about
    // links.
    std::filesystem::create_symlink(dir.file("folder.obj"), dir.file("link.obj"));
    EXPECT_EQ(Ambrel::checkMeshFile(dir.file("link.obj")).problem, "it is a folder");
}
