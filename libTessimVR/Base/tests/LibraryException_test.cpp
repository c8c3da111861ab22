/*
 * Checks the exception classes, the error record each one carries and the registry that supplies
 * message templates. A constructor stores the throw position, the code and the arguments under
 * keys counted from 0, and getMessage puts them into a template that fits the arguments given.
 * peekErrorRecord shows the record as it stands, whereas getErrorRecord first fills in the type
 * and family names. The registry is shared by the whole process, so a test that empties it must
 * put the standard entries back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <libTessimVR/Base/qnLibraryException.h>

using namespace Quennel::Exceptions;

namespace {

// Restores the standard registry after tests that empty it.
class RegistryRestorer : public ::testing::Test {
protected:
    // Runs after a failed test too. Clearing comes first so that the standard entries are
    // registered into an empty registry.
    void TearDown() override
    {
        ErrorEnumRegistry::clearForTesting();
        registerStandardErrorEnums();
    }
};

// E must be constructible from a throw site alone. The code is compared both through the virtual
// getter and in the record, since the two are separate sources that must agree. The clone's type
// name shows that the copy kept its concrete class.
template <class E> void expectClass(int code, const char* typeName, const char* familyName)
{
    E e(QN_THROW_SITE("qnException_test"));
    EXPECT_EQ(e.getErrorCode(), code) << typeName;
    EXPECT_STREQ(e.getTypeName(), typeName);
    EXPECT_STREQ(e.getFamilyName(), familyName);
    EXPECT_EQ(e.peekErrorRecord().getCode(), code) << typeName;
    std::unique_ptr<ExceptionI> copy = e.clone();
    EXPECT_STREQ(copy->getTypeName(), typeName);
}

class ClientErrno : public Errno {
public:
    ClientErrno() : Errno(QN_THROW_SITE("client")) {}
    // A derived class needs its own clone. The inherited one would not know this type and could
    // not build a copy of it.
    std::unique_ptr<ExceptionI> clone() const override { return std::make_unique<ClientErrno>(*this); }
};

class ClientError : public Exception {
public:
    // The code is given twice, here for the record and in getErrorCode for callers, so a change
    // must touch both.
    ClientError() : Exception(QN_THROW_SITE("client"), 99) {}
    int getErrorCode() const override { return 99; }
    std::unique_ptr<ExceptionI> clone() const override { return std::make_unique<ClientError>(*this); }
    const char* getTypeName() const override { return "ClientError"; }
    const char* getFamilyName() const override { return "Exception"; }
};

} // namespace

// Codes are not unique across classes: 4 and 11 both occur more than once. Code that has to tell
// errors apart needs the type or its name as well as the number.
TEST(LibErrorCodes, EveryClassHasItsCodeAndNames)
{
    expectClass<AssertionFailed>(22, "AssertionFailed", "Exception");
    expectClass<OutOfMemory>(5, "OutOfMemory", "Exception");
    expectClass<BadValue>(17, "BadValue", "Exception");
    expectClass<NullPointer>(9, "NullPointer", "Exception");
    expectClass<OutOfRange>(2, "OutOfRange", "Exception");
    expectClass<WrongType>(3, "WrongType", "Exception");
    expectClass<IllegalFunction>(4, "IllegalFunction", "Exception");
    expectClass<ExException::TooManyTemplateVars>(10, "TooManyTemplateVars", "ExException");
    expectClass<ExException::DuplicateTemplateFormat>(11, "DuplicateTemplateFormat", "ExException");
    expectClass<ExException::UnregisteredErrorEnum>(12, "UnregisteredErrorEnum", "ExException");
    expectClass<ExException::ErrorEnumNeedsDefault>(13, "ErrorEnumNeedsDefault", "ExException");
    expectClass<ExException::DuplicateTemplate>(11, "DuplicateTemplate", "ExException");
    expectClass<File::FileOpen>(4, "FileOpen", "FileException");
    expectClass<File::DirectoryMake>(4, "DirectoryMake", "FileException");
    expectClass<Thread::ThreadFailed>(4, "ThreadFailed", "ThreadException");
}

// Both classes use code 11, yet neither is a base of the other as far as catching goes. The inner
// handler must let DuplicateTemplate pass to the outer one.
TEST(LibErrorCodes, SharedCodeDoesNotShareCatchClause)
{
    bool caughtFormat = false;
    try {
        try {
            throw ExException::DuplicateTemplate(QN_THROW_SITE("t"));
        } catch (ExException::DuplicateTemplateFormat&) {
            caughtFormat = true;
        }
    } catch (ExException::DuplicateTemplate& e) {
        EXPECT_EQ(e.getErrorCode(), 11);
    }
    EXPECT_FALSE(caughtFormat);
}

TEST(LibErrorCodes, FamilyBasesAndInterfaceCatchConcreteThrows)
{
    try {
        // An exception that the handler does not match leaves the test body, and the test
        // framework reports that as a failure.
        throw File::DirectoryMake(QN_THROW_SITE("t"), "open", std::string("/x"), std::string("No errno"));
    } catch (File::FileException& e) {
        EXPECT_STREQ(e.getTypeName(), "DirectoryMake");
    }
    try {
        throw Thread::ThreadFailed(QN_THROW_SITE("t"), "thread failed");
    } catch (ExceptionI& e) {
        EXPECT_EQ(e.getMessage(), "'thread failed' failed");
    }
}

TEST(LibExceptionRecord, ConstructorsStoreArgumentsByKeyInOrder)
{
    BadValue one(QN_THROW_SITE("t"), "Empty image set to process over!");
    ASSERT_EQ(one.peekErrorRecord().getArguments().size(), 1u);
    EXPECT_EQ(one.peekErrorRecord().getArguments().count(0), 1u);

    File::FileOpen three(QN_THROW_SITE("t"), "open", std::string("/a/b.log"), std::string("Permission denied"));
    const auto& args = three.peekErrorRecord().getArguments();
    ASSERT_EQ(args.size(), 3u);
    // Character pointers are read back with getText and std::string arguments with getString. The
    // key is the argument's position after the throw site.
    EXPECT_STREQ(args.at(0).getText(), "open");
    EXPECT_EQ(args.at(1).getString(), "/a/b.log");
    EXPECT_EQ(args.at(2).getString(), "Permission denied");
    EXPECT_EQ(three.getMessage(), "Failed to 'open' '/a/b.log' - 'Permission denied'");
}

// The stored name starts at the last backslash and includes it. A path with forward slashes or no
// separator is kept whole.
TEST(LibExceptionRecord, ThrowPositionIsKeptFromLastBackslash)
{
    struct Case {
        const char* path;
        const char* stored;
    } cases[] = {
        {"a\\b\\c", "\\c"},
        {"C:\\src\\qnTexture.cpp", "\\qnTexture.cpp"},
        {"a/b/c", "a/b/c"},
        {"qnTexture", "qnTexture"},
    };
    for (const Case& c : cases) {
        // Spells out the function, path and line that QN_THROW_SITE otherwise supplies, so that
        // the path can vary.
        AssertionFailed e("unknown()", c.path, 42, "max > 0.0");
        EXPECT_STREQ(e.peekErrorRecord().getSourceFile(), c.stored) << c.path;
        EXPECT_STREQ(e.peekErrorRecord().getFunction(), "unknown()");
        EXPECT_EQ(e.peekErrorRecord().getLine(), 42);
    }
}

// The names come from virtual functions, which do not reach the derived class while a base
// constructor runs. They stay null until getErrorRecord is called on the finished object.
TEST(LibExceptionRecord, NamesAreFilledWhenTheRecordIsFetched)
{
    AssertionFailed e(QN_THROW_SITE("t"), "_points && _inliers");
    EXPECT_EQ(e.peekErrorRecord().getTypeName(), nullptr);
    EXPECT_EQ(e.peekErrorRecord().getFamilyName(), nullptr);
    const ErrorRecord& record = e.getErrorRecord();
    EXPECT_STREQ(record.getTypeName(), "AssertionFailed");
    EXPECT_STREQ(record.getFamilyName(), "Exception");
    EXPECT_EQ(record.getFlag(), 1);
    EXPECT_EQ(e.getMessage(), "Assertion failed: '_points && _inliers'");
}

// The number of arguments decides the wording: with none there is only the general sentence, with
// one the byte count, with two the name as well. Numbers print without quotes and with six
// significant digits, so 4294967296 becomes 4.29497e+09.
TEST(LibExceptionRecord, OutOfMemoryMessageNamesTheAllocation)
{
    OutOfMemory e(QN_THROW_SITE("t"), 640, "Image allocation");
    EXPECT_EQ(e.getMessage(), "'Image allocation' failed to allocate 640 bytes");
    OutOfMemory none(QN_THROW_SITE("t"));
    EXPECT_EQ(none.getMessage(), "Failed to allocate memory");
    OutOfMemory bytes(QN_THROW_SITE("t"), 4294967296.0);
    EXPECT_EQ(bytes.getMessage(), "Failed to allocate 4.29497e+09 bytes");
}

TEST(LibExceptionRecord, CloneSurvivesTheOriginal)
{
    auto original = std::make_unique<OutOfMemory>("unknown()", "dir\\qnTexture", 429, 4096.0, "Image allocation");
    // A new exception starts at 1, so this makes the count 2, which the clone is later expected to
    // report.
    original->addRef(); // a clone carries the count of the moment
    std::unique_ptr<ExceptionI> copy = original->clone();
    // The original is destroyed whatever its count says, because unique_ptr deletes it directly.
    // What follows can rely on the clone's own data alone.
    original.reset();

    ASSERT_NE(dynamic_cast<OutOfMemory*>(copy.get()), nullptr);
    EXPECT_EQ(copy->getRefCount(), 2);
    EXPECT_EQ(copy->getErrorCode(), 5);
    const ErrorRecord& record = copy->getErrorRecord();
    EXPECT_EQ(record.getCode(), 5);
    EXPECT_EQ(record.getErrorEnum().getTemplates().size(), 3u);
    EXPECT_EQ(record.getArguments().size(), 2u);
    EXPECT_STREQ(record.getSourceFile(), "\\qnTexture");
    EXPECT_EQ(record.getLine(), 429);
    EXPECT_EQ(copy->getMessage(), "'Image allocation' failed to allocate 4096 bytes");
}

TEST(LibExceptionRecord, CloneOwnsItsStringArguments)
{
    std::unique_ptr<ExceptionI> copy;
    {
        std::string text = "built at run time";
        WrongType e(QN_THROW_SITE("t"), text, std::string("float"));
        copy = e.clone();
    }
    EXPECT_EQ(copy->getMessage(), "'built at run time' should be 'float'");
}

TEST(LibExceptionRecord, NewExceptionHoldsOneReference)
{
    NullPointer e(QN_THROW_SITE("t"), "clip");
    EXPECT_EQ(e.getRefCount(), 1);
    EXPECT_EQ(e.getMessage(), "'clip' is null");
}

TEST(LibExceptionRecord, ErrnoTakesValueAndSystemText)
{
    // Set directly before the construction, because the constructor reads errno and a library call
    // in between could change it.
    errno = ENOENT;
    ClientErrno e;
    EXPECT_EQ(e.getErrorCode(), 23);
    const auto& args = e.peekErrorRecord().getArguments();
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args.at(0).getInt(), ENOENT);
    EXPECT_EQ(args.at(1).getString(), std::strerror(ENOENT));
    // The template quotes @2 and a string argument prints quoted as well.
    EXPECT_EQ(e.getMessage(), "[" + std::to_string(ENOENT) + "] ''" + std::strerror(ENOENT) + "''");
}

// Without a registered entry the record has no templates, but it keeps the code 99, and getMessage
// falls back to a generic text containing it.
TEST(LibExceptionRecord, ClientCodeOutsideTheRegistryKeepsItsCode)
{
    ClientError e;
    EXPECT_EQ(e.peekErrorRecord().getCode(), 99);
    EXPECT_TRUE(e.peekErrorRecord().getErrorEnum().getTemplates().empty());
    EXPECT_EQ(e.getMessage(), "Unregistered Error (99)");
}

// The class supplies its code itself, so 17 survives an empty registry. Just the templates are
// lost.
TEST_F(RegistryRestorer, ExceptionBuiltWhileRegistryIsEmptyHasNoTemplates)
{
    ErrorEnumRegistry::clearForTesting();
    BadValue e(QN_THROW_SITE("t"), "x");
    EXPECT_EQ(e.getErrorCode(), 17);
    EXPECT_EQ(e.peekErrorRecord().getCode(), 17);
    EXPECT_TRUE(e.peekErrorRecord().getErrorEnum().getTemplates().empty());
}

// A static initialiser of another file builds an exception before any test runs.
namespace {
// The order of static initialisers across source files is not fixed, so the templates must be
// available on demand and not depend on another initialiser having run. The text is returned by
// value and outlives the exception.
const std::string messageAtLoad = [] {
    try {
        throw OutOfMemory(QN_THROW_SITE("load"), 640, "Image allocation");
    } catch (ExceptionI& e) {
        return e.getMessage();
    }
}();
} // namespace

TEST(LibExceptionRecord, ExceptionFromStaticInitialiserFindsItsTemplates)
{
    // The named-allocation wording comes from a registered template, so this text proves that the
    // lookup worked at load time and did not end in the fallback.
    EXPECT_EQ(messageAtLoad, "'Image allocation' failed to allocate 640 bytes");
}
