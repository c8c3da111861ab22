#pragma once
// A scratch folder for template files written by a test, removed afterwards.
#include <cstdint>
#include <filesystem>
#include <string>

#include <TestSupport/AmbrelRun.h>

class TemplateFolder {
public:
    std::string path(const std::string& name) const { return dir_.file(name); }

    std::string write(const std::string& name, const std::string& content) const
    {
        const std::string file = path(name);
        TessimTest::writeText(file, content);
        return file;
    }

    // A file of `size` bytes that takes no room on the disc.
    std::string sparse(const std::string& name, long long size) const
    {
        const std::string file = path(name);
        TessimTest::writeText(file, "");
        std::filesystem::resize_file(file, static_cast<std::uintmax_t>(size));
        return file;
    }

private:
    TessimTest::ScratchDir dir_{"rig-templates"};
};
