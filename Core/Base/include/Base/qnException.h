#pragma once

#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>

#include <boost/exception/enable_current_exception.hpp>

namespace Quennel {
namespace Base {

// One named value of an exception's decoration. The name is a static text;
// clones share the pointer, never the text.
class ExceptionInfoBase {
public:
    explicit ExceptionInfoBase(const char* name) : name_(name) {}
    virtual ~ExceptionInfoBase() = default;
    virtual ExceptionInfoBase* clone() const = 0;
    virtual std::ostream& print(std::ostream& os) const = 0;

    const char* name() const { return name_; }

private:
    const char* name_;
};

template <class T> class ExceptionInfo : public ExceptionInfoBase {
public:
    ExceptionInfo(const char* name, const T& value) : ExceptionInfoBase(name), value_(value) {}

    ExceptionInfoBase* clone() const override { return new ExceptionInfo(*this); }
    std::ostream& print(std::ostream& os) const override { return os << value_; }
    virtual const std::type_info& type() const { return typeid(T); }

    const T& value() const { return value_; }

private:
    T value_;
};

// Named values of an exception, keyed by info name in byte order; the message
// templates are filled from them when shown.
class ExceptionDecoration {
public:
    ExceptionDecoration() = default;
    ExceptionDecoration(const ExceptionDecoration& other);
    ExceptionDecoration& operator=(const ExceptionDecoration& other);
    virtual ~ExceptionDecoration();

    ExceptionDecoration& addInfo(const ExceptionInfoBase& info);
    // Shorthands: a text value is stored as std::string.
    ExceptionDecoration& addInfo(const char* name, const char* value);
    ExceptionDecoration& addInfo(const char* name, const std::string& value);
    template <class T> ExceptionDecoration& addInfo(const char* name, const T& value)
    {
        return addInfo(ExceptionInfo<T>(name, value));
    }

    const ExceptionInfoBase* findInfo(const std::string& name) const;
    // The value of a typed info, or null when absent or of another type.
    template <class T> const T* findValue(const std::string& name) const
    {
        auto* info = dynamic_cast<const ExceptionInfo<T>*>(findInfo(name));
        return info ? &info->value() : nullptr;
    }

    std::string fillTemplate(const std::string& templateName) const;
    std::string userMessage() const;
    std::ostream& writeFilledTemplate(std::ostream& os, const std::string& templateText) const;
    std::ostream& printInfo(std::ostream& os, const std::string& name) const;
    std::ostream& print(std::ostream& os, int indent) const;

    std::size_t infoCount() const { return infos_.size(); }

private:
    std::map<std::string, std::unique_ptr<ExceptionInfoBase>> infos_;
};

std::ostream& operator<<(std::ostream& os, const ExceptionDecoration& decoration);

// Root of every error the suite raises. Not derived from std::exception:
// catch sites catch this class and show userMessage().
class Exception : public ExceptionDecoration {
public:
    Exception() = default;
    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    ~Exception() override;

    void setPrevious(const Exception& previous);
    const std::list<ExceptionDecoration>& previous() const { return previous_; }

    std::ostream& printReport(std::ostream& os) const;
    std::string report() const;

private:
    std::list<ExceptionDecoration> previous_; // most recent first
};

class Assert : public Exception {
public:
    Assert();
};

class NotImplemented : public Exception {
public:
    NotImplemented();
};

// Not decorated: thrown by value to end an operation quietly.
class MessageException {};
class InterruptedException : public MessageException {};

// Readable form of a mangled type name, with ", " squeezed to ",".
std::string demangleTypeName(const char* mangled);

// The throw protocol: add the four standard infos and throw a copy that a
// catch site can capture with boost::current_exception. Pass file and line as
// fixed constants where the site's identity is part of the contract.
template <class E> [[noreturn]] void throwDecorated(E exception, const char* file, int line, const char* function)
{
    exception.addInfo("ThrowFile", file);
    exception.addInfo(ExceptionInfo<int>("ThrowLine", line));
    exception.addInfo("ThrowFunction", function);
    exception.addInfo("ExceptionClass", demangleTypeName(typeid(exception).name()));
    throw boost::enable_current_exception(exception);
}

} // namespace Base
} // namespace Quennel

// Throw at a site that has no fixed identity of its own.
#define QN_THROW(exception, file) ::Quennel::Base::throwDecorated((exception), (file), __LINE__, __PRETTY_FUNCTION__)
