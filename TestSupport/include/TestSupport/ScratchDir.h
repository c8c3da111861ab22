// A scratch folder of its own for each test process.
#pragma once

#include <string>
#include <vector>

namespace TessimTest {

// A fresh folder under the temporary folder, removed with everything in it when
// the object goes. The name carries `prefix` and a unique part, so that tests of
// several processes running at once (ctest -j, or other build trees on the same
// machine) never share one.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "ambrel-test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> list() const; // file names, sorted

private:
    std::string path_;
};

} // namespace TessimTest
