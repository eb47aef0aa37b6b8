// The INI reader over the quirks of the files AWS's tools write and read.
#include <gtest/gtest.h>

#include <string>

#include "credentials/ini.h"

namespace {

struct ini_case {
    const char *name;
    const char *text;
    const char *section;   // section to look into; null when the text must fail
    const char *key;
    const char *expected;  // the value, or the error's start when section is null
};

const ini_case kCases[] = {
    {"plain", "[default]\nregion = eu-west-1\n", "default", "region", "eu-west-1"},
    {"colon splits too", "[a]\nregion:us-east-2\n", "a", "region", "us-east-2"},
    {"keys are lower-cased", "[a]\nAWS_Access_Key_ID = K\n", "a", "aws_access_key_id", "K"},
    {"section names keep their case", "[Prod]\nx = 1\n", "Prod", "x", "1"},
    {"blanks and tabs are trimmed", "[a]\n\t x \t=\t y z \t\r\n", "a", "x", "y z"},
    {"an empty value", "[a]\nx =\ny = 2\n", "a", "x", ""},
    {"the first = splits", "[a]\nx = b=c\n", "a", "x", "b=c"},
    {"# and ; start comment lines, also indented", "# c\n; c\n[a]\n  # c\nx = 1\n  ; c\n", "a", "x", "1"},
    {"a # inside a value stays", "[a]\nx = 1 # not a comment\n", "a", "x", "1 # not a comment"},
    {"continuation lines join with line feeds", "[a]\nx = one\n  two\n\n  three\ny = 4\n", "a", "x",
     "one\ntwo\n\nthree"},
    {"inner blanks of a section name stay", "[profile  two  words]\nx = 1\n", "profile  two  words", "x", "1"},
    {"CRLF line ends", "[a]\r\nx = 1\r\n", "a", "x", "1"},
    {"no line end at the end", "[a]\nx = 1", "a", "x", "1"},
    {"a key before any section", "x = 1\n[a]\n", nullptr, nullptr, "line 1: the line of 'x' stands before"},
    {"a line that is not name = value", "[a]\nnot a pair\n", nullptr, nullptr,
     "line 2: the line of 'not' is neither"},
    {"a section twice", "[a]\n[b]\n[a]\n", nullptr, nullptr, "line 3: the section [a] appears twice"},
    {"a key twice", "[a]\nx = 1\nX = 2\n", nullptr, nullptr, "line 3: 'x' appears twice in [a]"},
    {"an unclosed header", "[a\nx = 1\n", nullptr, nullptr, "line 1: the section header is not"},
    {"a nested line without =", "[a]\ns3 =\n  addressing_style path\n", nullptr, nullptr,
     "line 3: the nested line of 'addressing_style' is not"},
};

TEST(IniTest, ReadsTheQuirksOfRealFiles)
{
    for (const ini_case &c : kCases) {
        ini_file file;
        std::string error;
        bool ok = ini_parse(c.text, file, error);
        if (c.section == nullptr) {
            EXPECT_FALSE(ok) << c.name;
            EXPECT_EQ(error.rfind(c.expected, 0), 0u) << c.name << ": " << error;
            EXPECT_TRUE(file.sections.empty()) << c.name;
            continue;
        }
        ASSERT_TRUE(ok) << c.name << ": " << error;
        const ini_section *section = file.find(c.section);
        ASSERT_NE(section, nullptr) << c.name;
        const std::string *value = section->text(c.key);
        ASSERT_NE(value, nullptr) << c.name;
        EXPECT_EQ(*value, c.expected) << c.name;
    }
}

TEST(IniTest, ABrokenLineNamesItsKeyButNeverItsValue)
{
    const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    const struct {
        std::string text;
        const char *error;
    } cases[] = {
        {"[a]\naws_secret_access_key " + secret + "\n",
         "line 2: the line of 'aws_secret_access_key' is neither '[section]' nor 'name = value'"},
        {"[a]\n" + secret + "\n", "line 2: the line is neither"},
        {"[a]\nAbCdEfGh1234 rest\n", "line 2: the line is neither"},
        {"aws_session_token " + secret + "=\n", "line 1: the line of 'aws_session_token' stands before"},
        {"[a]\ns3 =\n  aws_secret_access_key " + secret + "\n",
         "line 3: the nested line of 'aws_secret_access_key' is not 'name = value'"},
        {"[a]\ns3 =\n  " + secret + "\n", "line 3: the nested line is not"},
        {"[" + secret + "\n", "line 1: the section header is not '[name]'"},
    };
    for (const auto &c : cases) {
        ini_file file;
        std::string error;
        EXPECT_FALSE(ini_parse(c.text, file, error)) << c.text;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_EQ(error.find("wJalr"), std::string::npos) << error;
        EXPECT_EQ(error.find("AbCdEf"), std::string::npos) << error;
    }
}

TEST(IniTest, NestedValuesHoldTheirPairs)
{
    ini_file file;
    std::string error;
    ASSERT_TRUE(ini_parse("[services s]\ns3 =\n  Endpoint_URL = http://h:9\n\n  x=y\nregion = r\n", file,
                          error))
        << error;
    const ini_value *s3 = file.find("services s")->find("s3");
    ASSERT_NE(s3, nullptr);
    ASSERT_EQ(s3->nested.size(), 2u);
    EXPECT_EQ(*s3->nested_value("endpoint_url"), "http://h:9");
    EXPECT_EQ(*s3->nested_value("x"), "y");
    EXPECT_EQ(*file.find("services s")->text("region"), "r");
}

TEST(IniTest, AMissingFileIsNoError)
{
    ini_file file;
    std::string error;
    EXPECT_EQ(ini_read_file("/nonexistent/nimbra/config", file, error), INI_READ_MISSING);
    EXPECT_EQ(ini_read_file("/", file, error), INI_READ_ERROR);
}

}  // namespace
