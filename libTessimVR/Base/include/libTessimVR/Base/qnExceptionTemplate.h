#pragma once
// Error codes, their message templates ("@1".."@9" placeholders) and the process-wide registry.
#include <map>

namespace Quennel {
namespace Exceptions {

class ErrorEnum {
public:
    using TemplateMap = std::map<int, const char*>; // argument count -> static template text

    // The registered templates of `code`, or none when the code is not registered.
    explicit ErrorEnum(int code);
    // A fresh definition with no templates, without consulting the registry.
    static ErrorEnum define(int code);

    // Files a static template under its placeholder count; throws TooManyTemplateVars
    // (more than 6 placeholders) or DuplicateTemplateFormat (count already present).
    void addTemplate(const char* text);
    // The template for `count` arguments, or null.
    const char* getTemplate(int count) const;

    int getCode() const { return code_; }
    const TemplateMap& getTemplates() const { return templates_; }

    // Placeholders of a template: "@" followed by an ASCII digit, counted per occurrence.
    static int countPlaceholders(const char* text);

private:
    struct NoLookup {};
    ErrorEnum(int code, NoLookup) : code_(code) {}

    int code_ = 0;
    TemplateMap templates_;
};

class ErrorEnumRegistry {
public:
    static bool hasEntries();
    static bool isRegistered(int code);
    // Adds a copy; a code already present throws DuplicateTemplate and keeps the first.
    static void registerErrorEnum(const ErrorEnum& errorEnum);
    // Copies the registered enum of `code` into `out`; false when it is not registered.
    static bool lookup(int code, ErrorEnum& out);
    // Empties the registry. Only tests that exercise the empty and partly filled states use it.
    static void clearForTesting();
};

// Fills the registry with the 25 standard codes (0..24) unless it holds anything already,
// then checks that each standard code is present with a template for no arguments.
void registerStandardErrorEnums();

} // namespace Exceptions
} // namespace Quennel
