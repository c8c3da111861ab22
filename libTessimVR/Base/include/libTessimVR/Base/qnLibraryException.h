#pragma once
// The shared library's exception family: every failure is an ExceptionI subclass with a
// fixed error code, typed message arguments and its throw position. Thrown by value,
// caught by reference to ExceptionI. Message text comes from the registered templates.
#include <iosfwd>
#include <map>
#include <memory>
#include <string>

#include "qnExceptionTemplate.h"
#include "qnLibraryRefCounter.h"

// Throw position of a library throw site: the function text is always "unknown()".
#define QN_THROW_SITE(fileText) "unknown()", (fileText), __LINE__

namespace Quennel {
namespace Exceptions {

// One typed message argument.
class TemplateVar {
public:
    enum Kind {
        kEmpty = 0,
        kBool = 1,
        kDouble = 2,
        kFloat = 3,
        kInt = 4,
        kChar = 7,
        kText = 8,   // static text, pointer only
        kString = 9, // owned copy
        kDouble2 = 16,
        kDouble3 = 17,
        kDouble4 = 18,
    };

    TemplateVar() = default;
    TemplateVar(bool value);
    TemplateVar(double value);
    TemplateVar(float value);
    TemplateVar(int value);
    TemplateVar(char value);
    TemplateVar(const char* staticText);
    TemplateVar(const std::string& text);
    TemplateVar(double a, double b);
    TemplateVar(double a, double b, double c);
    TemplateVar(double a, double b, double c, double d);

    int getType() const { return type_; }
    bool getBool() const { return bool_; }
    double getDouble(int i = 0) const { return doubles_[i]; }
    float getFloat() const { return float_; }
    int getInt() const { return int_; }
    char getChar() const { return char_; }
    const char* getText() const { return text_; }
    const std::string& getString() const { return string_; }

private:
    int type_ = kEmpty;
    bool bool_ = false;
    char char_ = 0;
    int int_ = 0;
    float float_ = 0.0f;
    double doubles_[4] = {0.0, 0.0, 0.0, 0.0};
    const char* text_ = nullptr;
    std::string string_;
};

std::ostream& operator<<(std::ostream& os, const TemplateVar& var);

// The data of an exception: code and templates, arguments, throw position and names.
class ErrorRecord {
public:
    using ArgumentMap = std::map<int, TemplateVar>; // key 0 is "@1"

    ErrorRecord() : errorEnum_(ErrorEnum::define(0)) {}
    explicit ErrorRecord(const ErrorEnum& errorEnum) : errorEnum_(errorEnum) {}

    const ErrorEnum& getErrorEnum() const { return errorEnum_; }
    int getCode() const { return errorEnum_.getCode(); }
    const ArgumentMap& getArguments() const { return arguments_; }
    int getArgumentCount() const { return static_cast<int>(arguments_.size()); }
    void setArgument(int key, const TemplateVar& value) { arguments_[key] = value; }

    const char* getFunction() const { return function_; }
    const char* getSourceFile() const { return sourceFile_; }
    int getLine() const { return line_; }
    const char* getTypeName() const { return typeName_; }
    const char* getFamilyName() const { return familyName_; }
    int getFlag() const { return flag_; }

    void setFunction(const char* text) { function_ = text; }
    // Keeps the path from its last backslash on (backslash included), else whole.
    void setSourceFile(const char* path) { sourceFile_ = shortenSourcePath(path); }
    void setLine(int line) { line_ = line; }
    void setNames(const char* typeName, const char* familyName)
    {
        typeName_ = typeName;
        familyName_ = familyName;
    }

    // The template for the argument count filled with the printed arguments. Without such
    // a template: the template for no arguments unfilled, else "Unregistered Error (code)".
    std::string getMessage() const;

    static const char* shortenSourcePath(const char* path);

private:
    ErrorEnum errorEnum_;
    ArgumentMap arguments_;
    const char* function_ = nullptr;
    const char* sourceFile_ = nullptr;
    int line_ = 0;
    const char* typeName_ = nullptr;
    const char* familyName_ = nullptr;
    int flag_ = 1;
};

// The record printer: code, throw position, message and class name.
std::ostream& operator<<(std::ostream& os, const ErrorRecord& record);
// Prints the entry of a bare record of `code`, then one more end of line.
void printErrorEnum(std::ostream& os, int code);
// Whether the record printer adds its "#FC(..)" markers; set by the error report.
void setUseFormatCodes(bool enabled);
bool getUseFormatCodes();

class ExceptionI : public QnRefCounter {
public:
    ~ExceptionI() override = default;

    virtual int getErrorCode() const = 0;
    // A heap copy of the same class, reference count included.
    virtual std::unique_ptr<ExceptionI> clone() const = 0;
    virtual const char* getTypeName() const = 0;
    virtual const char* getFamilyName() const = 0;

    // Fills the class and family names, then returns the record.
    ErrorRecord& getErrorRecord();
    // The record as it is, names possibly unset.
    const ErrorRecord& peekErrorRecord() const { return record_; }
    std::string getMessage() { return getErrorRecord().getMessage(); }

protected:
    ExceptionI(const char* function, const char* file, int line, int code);
    ExceptionI(const char* function, const char* file, int line, int code, const TemplateVar& a1);
    ExceptionI(const char* function, const char* file, int line, int code, const TemplateVar& a1,
               const TemplateVar& a2);
    ExceptionI(const char* function, const char* file, int line, int code, const TemplateVar& a1, const TemplateVar& a2,
               const TemplateVar& a3);
    ExceptionI(const ExceptionI&) = default;
    ExceptionI& operator=(const ExceptionI&) = default;

    ErrorRecord& record() { return record_; }

private:
    ErrorRecord record_;
};

namespace detail {
// A concrete class: its fixed code, the constructors of every argument count and clone.
template <class Derived, class Family, int Code> class ExceptionClass : public Family {
public:
    ExceptionClass(const char* function, const char* file, int line) : Family(function, file, line, Code) {}
    ExceptionClass(const char* function, const char* file, int line, const TemplateVar& a1)
        : Family(function, file, line, Code, a1)
    {}
    ExceptionClass(const char* function, const char* file, int line, const TemplateVar& a1, const TemplateVar& a2)
        : Family(function, file, line, Code, a1, a2)
    {}
    ExceptionClass(const char* function, const char* file, int line, const TemplateVar& a1, const TemplateVar& a2,
                   const TemplateVar& a3)
        : Family(function, file, line, Code, a1, a2, a3)
    {}

    int getErrorCode() const override { return Code; }
    std::unique_ptr<ExceptionI> clone() const override
    {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
};
} // namespace detail

#define QN_DEFINE_EXCEPTION(Name, Family, FamilyText, Code)                                                            \
    class Name : public ::Quennel::Exceptions::detail::ExceptionClass<Name, Family, Code> {                            \
    public:                                                                                                            \
        using ::Quennel::Exceptions::detail::ExceptionClass<Name, Family, Code>::ExceptionClass;                       \
        const char* getTypeName() const override { return #Name; }                                                     \
        const char* getFamilyName() const override { return FamilyText; }                                              \
    }

// An abstract family base: the constructors of ExceptionI, nothing else.
#define QN_DEFINE_EXCEPTION_FAMILY(Name)                                                                               \
    class Name : public ::Quennel::Exceptions::ExceptionI {                                                            \
    protected:                                                                                                         \
        using ExceptionI::ExceptionI;                                                                                  \
    }

// Family base of the general exceptions.
QN_DEFINE_EXCEPTION_FAMILY(Exception);

QN_DEFINE_EXCEPTION(AssertionFailed, Exception, "Exception", 22);
QN_DEFINE_EXCEPTION(OutOfMemory, Exception, "Exception", 5);
QN_DEFINE_EXCEPTION(BadValue, Exception, "Exception", 17);
QN_DEFINE_EXCEPTION(NullPointer, Exception, "Exception", 9);
QN_DEFINE_EXCEPTION(OutOfRange, Exception, "Exception", 2);
QN_DEFINE_EXCEPTION(WrongType, Exception, "Exception", 3);
QN_DEFINE_EXCEPTION(IllegalFunction, Exception, "Exception", 4);

// Reads errno at construction: @1 its value, @2 the system's text. Abstract (no clone):
// clients derive their own concrete classes from it.
class Errno : public Exception {
public:
    int getErrorCode() const override { return 23; }
    const char* getTypeName() const override { return "Errno"; }
    const char* getFamilyName() const override { return "Exception"; }

protected:
    Errno(const char* function, const char* file, int line);

private:
    Errno(const char* function, const char* file, int line, int savedErrno);
};

namespace ExException {
QN_DEFINE_EXCEPTION_FAMILY(ExException);
QN_DEFINE_EXCEPTION(TooManyTemplateVars, ExException, "ExException", 10);
QN_DEFINE_EXCEPTION(DuplicateTemplateFormat, ExException, "ExException", 11);
QN_DEFINE_EXCEPTION(UnregisteredErrorEnum, ExException, "ExException", 12);
QN_DEFINE_EXCEPTION(ErrorEnumNeedsDefault, ExException, "ExException", 13);
QN_DEFINE_EXCEPTION(DuplicateTemplate, ExException, "ExException", 11);
} // namespace ExException

namespace File {
QN_DEFINE_EXCEPTION_FAMILY(FileException);
QN_DEFINE_EXCEPTION(FileOpen, FileException, "FileException", 4);
QN_DEFINE_EXCEPTION(DirectoryMake, FileException, "FileException", 4);
} // namespace File

namespace Thread {
QN_DEFINE_EXCEPTION_FAMILY(ThreadException);
QN_DEFINE_EXCEPTION(ThreadFailed, ThreadException, "ThreadException", 4);
} // namespace Thread

} // namespace Exceptions
} // namespace Quennel
