#pragma once
// A scratch folder for template files written by a test, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

class TemplateFolder {
public:
    TemplateFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "rig-templates-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "no scratch folder";
        path_ = pattern;
    }
    ~TemplateFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TemplateFolder(const TemplateFolder&) = delete;
    TemplateFolder& operator=(const TemplateFolder&) = delete;

    std::string path(const std::string& name) const { return (path_ / name).string(); }

    std::string write(const std::string& name, const std::string& content) const {
        const std::string file = path(name);
        std::ofstream out(file, std::ios::binary);
        out << content;
        return file;
    }

private:
    std::filesystem::path path_;
};
