#pragma once
// Registry of operator classes. A plug-in declares a static Description per
// class name; its constructor adds it when the host dlopens the file. The
// registry is built on first use, so descriptions may be created during any
// file's static initialisation. A name registered twice with the same builder
// keeps the first entry and counts both; a different builder is refused
// (the first stays) with a warning on stderr.
#include <string>
#include <vector>

namespace Norv {
namespace Image {

class Op;
class Node;

class Description {
public:
    using Builder = Op* (*)(Node*);

    Description(const char* name, Builder builder, const char* buildStamp = nullptr);
    Description(const Description&) = default;

    const char* name() const { return name_.c_str(); }
    Builder builder() const { return builder_; }
    const char* buildStamp() const { return buildStamp_.c_str(); }
    // Runs the builder; null when it fails or returns null.
    Op* build(Node* node) const;

    static void add(const Description& d);
    static const Description* find(const char* name);
    static std::vector<std::string> names(); // sorted
    static int registrationCount(const char* name);

private:
    std::string name_;
    Builder builder_ = nullptr;
    std::string buildStamp_;
};

} // namespace Image
} // namespace Norv
