/*
 * Tests the message templates behind the error codes. An ErrorEnum files each template under the
 * number of placeholders it contains, and the registry maps codes to such sets for the whole
 * process. Tests that merely define local sets or read the registry use a plain suite, while those
 * that may empty it use a fixture that puts the standard codes back.
 */
#include <gtest/gtest.h>

#include <libTessimVR/Base/qnLibraryException.h>
#include <libTessimVR/Base/qnExceptionTemplate.h>

using namespace Quennel::Exceptions;

namespace {
class LibTemplateRegistry : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The registry must be emptied first, because the standard fill does nothing while it
        // holds any entry, even a client's.
        ErrorEnumRegistry::clearForTesting();
        registerStandardErrorEnums();
    }
};
} // namespace

TEST(LibMessageTemplates, PlaceholdersAreCountedPerOccurrence)
{
    // A placeholder is an @ followed directly by a digit. Several digits belong to one
    // placeholder, so @12 counts once, and @1 used twice counts twice. Non-ASCII bytes after the @
    // do not count as digits.
    struct Case {
        const char* text;
        int count;
    } cases[] = {
        {"plain", 0}, {"@1 and @1", 2}, {"@ blank", 0},           {"ends with @", 0},  {"@0 counts", 1},
        {"@12", 1},   {"@@1", 1},       {"\xc3\xa9@\xd9\xa1", 0}, {"@1@2@3@4@5@6", 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorEnum::countPlaceholders(c.text), c.count) << c.text;
}

TEST(LibMessageTemplates, TemplateIsFiledUnderItsPlaceholderCount)
{
    // The set defined here is never registered, so other tests can use code 500 again without a
    // clash.
    ErrorEnum e = ErrorEnum::define(500);
    e.addTemplate("@1 twice @1");
    // Repeating @1 files the text under 2, so a record needs two arguments to select it although
    // the text shows just the first.
    EXPECT_EQ(e.getTemplate(1), nullptr);
    EXPECT_STREQ(e.getTemplate(2), "@1 twice @1");
}

TEST(LibMessageTemplates, SevenPlaceholdersAreTooMany)
{
    ErrorEnum e = ErrorEnum::define(500);
    // Six placeholders are the most that one template may have.
    e.addTemplate("@1@2@3@4@5@6");
    try {
        e.addTemplate("@1@2@3@4@5@6@7");
        FAIL() << "seven placeholders accepted";
    } catch (ExException::TooManyTemplateVars& failure) {
        EXPECT_EQ(failure.peekErrorRecord().getArguments().at(0).getInt(), 7);
        EXPECT_EQ(failure.getMessage(), "7 exceeds maximum allowable 'items'");
    }
    // The refused template leaves nothing behind, and the six-placeholder one stays.
    EXPECT_EQ(e.getTemplates().size(), 1u);
}

TEST(LibMessageTemplates, SecondTemplateForACountIsRefused)
{
    ErrorEnum e = ErrorEnum::define(500);
    e.addTemplate("first @1");
    EXPECT_THROW(e.addTemplate("second @1"), ExException::DuplicateTemplateFormat);
    EXPECT_STREQ(e.getTemplate(1), "first @1");
}

TEST(LibMessageTemplates, RegisteringACodeTwiceKeepsTheFirst)
{
    // define starts an empty set even for a code in use. Constructing ErrorEnum(5) instead looks
    // up the registered templates, which is how the last check sees the original text.
    ErrorEnum second = ErrorEnum::define(5);
    second.addTemplate("other");
    try {
        ErrorEnumRegistry::registerErrorEnum(second);
        FAIL() << "duplicate code registered";
    } catch (ExException::DuplicateTemplate& failure) {
        EXPECT_STREQ(failure.peekErrorRecord().getSourceFile(), "TessimCore/Exception/src/qnExceptionTemplate");
    }
    EXPECT_STREQ(ErrorEnum(5).getTemplate(0), "Failed to allocate memory");
}

TEST(LibMessageTemplates, StandardCodesCarryTheirTemplates)
{
    EXPECT_STREQ(ErrorEnum(2).getTemplate(4), "@1 == @2 not in range @3 to @4");
    EXPECT_EQ(ErrorEnum(9).getTemplate(3), nullptr);
    const ErrorEnum interrupted(24);
    ASSERT_EQ(interrupted.getTemplates().size(), 1u);
    EXPECT_STREQ(interrupted.getTemplate(0), "Interrupted.");
    // 24 is the last standard code. Looking up a code beyond it keeps the number and gives an
    // empty template set, without an exception.
    const ErrorEnum beyond(25);
    EXPECT_EQ(beyond.getCode(), 25);
    EXPECT_TRUE(beyond.getTemplates().empty());
    EXPECT_STREQ(ErrorEnum(16).getTemplate(0), "Missing item.");
    EXPECT_STREQ(ErrorEnum(22).getTemplate(1), "Assertion failed: @1");
    // Every standard code needs a text without placeholders, so that it can be printed with no
    // arguments.
    for (int code = 0; code <= 24; ++code) {
        EXPECT_TRUE(ErrorEnumRegistry::isRegistered(code)) << code;
        EXPECT_NE(ErrorEnum(code).getTemplate(0), nullptr) << code;
    }
}

TEST_F(LibTemplateRegistry, SecondFillChangesNothing)
{
    const auto before = ErrorEnum(3).getTemplates();
    // Registering a code twice throws, so a repeated fill has to stop before it reaches the first
    // code.
    EXPECT_NO_THROW(registerStandardErrorEnums());
    EXPECT_EQ(ErrorEnum(3).getTemplates(), before);
}

TEST_F(LibTemplateRegistry, RegistryWithAClientCodeIsLeftAlone)
{
    ErrorEnumRegistry::clearForTesting();
    ErrorEnum client = ErrorEnum::define(1000);
    client.addTemplate("client");
    ErrorEnumRegistry::registerErrorEnum(client);
    registerStandardErrorEnums();
    // One client entry is enough to block the whole fill. Clients that want the standard texts too
    // must have them registered before adding their own.
    EXPECT_TRUE(ErrorEnum(2).getTemplates().empty());
    EXPECT_FALSE(ErrorEnumRegistry::isRegistered(2));
    EXPECT_TRUE(ErrorEnumRegistry::isRegistered(1000));
}

TEST_F(LibTemplateRegistry, EmptyRegistryIsFilledOnRequest)
{
    ErrorEnumRegistry::clearForTesting();
    EXPECT_FALSE(ErrorEnumRegistry::hasEntries());
    registerStandardErrorEnums();
    EXPECT_TRUE(ErrorEnumRegistry::hasEntries());
    EXPECT_STREQ(ErrorEnum(13).getTemplate(1), "@1 requires a default.");
}
