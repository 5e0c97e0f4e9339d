/*
 * Checks splitStatements, stripComments and trimSpace against tables of small inputs and against
 * large inputs with a time limit. Each table case is named for the behaviour it pins down, and
 * SCOPED_TRACE attaches that name to a failing assertion.
 */
#include "vyrna-cli/query/statements.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace vyrnacli::query {
namespace {

using List = std::vector<std::string>;

TEST(SplitStatements, Cases) {
    struct Case {
        const char* name;
        std::string in;
        List want;
    };
    // In the unclosed block comment case, RETURN 2 is lost because its line joins the first buffer
    // and the comment swallows the rest of that buffer. RETURN 3 survives because stripping starts
    // fresh for the next statement.
    const Case cases[] = {
        {"two on one line stay one", "MATCH (n) RETURN n; MATCH (m) RETURN m;", {"MATCH (n) RETURN n; MATCH (m) RETURN m"}},
        {"two lines", "RETURN 1;\nRETURN 2;", {"RETURN 1", "RETURN 2"}},
        {"trailing blank and CR", "RETURN 1; \r\nRETURN 2; \r\n", {"RETURN 1", "RETURN 2"}},
        {"double semicolon keeps one", "RETURN 1;;", {"RETURN 1;"}},
        {"lone semicolon lines", "RETURN 1;\n;\n ;\n;\nRETURN 2", {"RETURN 1", "RETURN 2"}},
        {"only comments and semicolons", "// a\n;\n/* b */;\n;", {}},
        {"empty", "", {}},
        {"semicolon then comment does not end", "RETURN 1; // note\nRETURN 2", {"RETURN 1; \nRETURN 2"}},
        {"line comment in string stays", "RETURN 'a//b';", {"RETURN 'a//b'"}},
        {"block comment between operands", "RETURN 1 /* x */ + 2;", {"RETURN 1  + 2"}},
        {"escaped quote", "RETURN 'it\\'s // here';", {"RETURN 'it\\'s // here'"}},
        {"unclosed block comment", "RETURN 1 /* open\nRETURN 2;\nRETURN 3", {"RETURN 1", "RETURN 3"}},
        {"semicolon inside string ends there", "RETURN 'a;\nb';", {"RETURN 'a", "b'"}},
        {"multi-line statement", "MATCH (n)\n  WHERE n.x = 1\nRETURN n;\n", {"MATCH (n)\n  WHERE n.x = 1\nRETURN n"}},
        {"tab before semicolon end", "RETURN 1;\t\t\nRETURN 2", {"RETURN 1", "RETURN 2"}},
        {"unicode blanks trimmed", "\u3000RETURN 1\u00a0;", {"RETURN 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(splitStatements(c.in), c.want);
    }
}

TEST(StripComments, Cases) {
    struct Case {
        const char* name;
        std::string in, want;
    };
    // Expected outputs keep the blanks around removed comments, since stripComments only removes
    // text and never trims. Invalid bytes are replaced both outside and inside quotes.
    const Case cases[] = {
        {"line comment keeps line feed", "a // c\nb", "a \nb"},
        {"line comment at end", "a // c", "a "},
        {"block joins", "a/* c */b", "ab"},
        {"block needs close after opener", "a/*/b*/c", "ac"},
        {"markers in quotes", "'/*' \"//\" `/*`", "'/*' \"//\" `/*`"},
        {"backslash in backticks does not escape", "`a\\` // x", "`a\\` "},
        {"escaped double quote", "\"a\\\"// b\" // c", "\"a\\\"// b\" "},
        {"unterminated single quote runs to end", "'abc // x\n/* y", "'abc // x\n/* y"},
        {"unterminated backtick", "`abc /* x", "`abc /* x"},
        {"trailing backslash in quote", "'abc\\", "'abc\\"},
        {"unclosed block", "a /* b", "a "},
        {"lone slash", "a / b /", "a / b /"},
        {"invalid utf-8 replaced", std::string("a\xff" "b '\xc3'"), "a\xEF\xBF\xBD" "b '\xEF\xBF\xBD'"},
        {"valid utf-8 kept", "'é' /* ü */ ß", "'é'  ß"},
        {"invalid byte after backslash", std::string("'\\\xfe'"), "'\\\xEF\xBF\xBD'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stripComments(c.in), c.want);
    }
}

// Each input drives a scan that could turn quadratic: many short statements, one long line without
// a semicolon, an unclosed quote, an unclosed block comment, and a long run of block openers.
TEST(SplitStatements, LargeInputsAreLinear) {
    std::string many;
    for (int i = 0; i < 100000; ++i) many += "RETURN " + std::to_string(i) + ";\n";
    // 4 << 20 is 4194304 bytes.
    std::string longLine(4 << 20, 'x');
    std::string longQuote = "'" + std::string(4 << 20, 'y');  // never closed
    std::string longComment = "RETURN 1 /*" + std::string(4 << 20, '*');
    std::string manyOpeners;
    for (int i = 0; i < 200000; ++i) manyOpeners += "/*";

    auto start = std::chrono::steady_clock::now();
    auto stmts = splitStatements(many);
    ASSERT_EQ(stmts.size(), 100000u);
    // The last of the 100000 statements shows that numbering and trimming held to the end.
    EXPECT_EQ(stmts.back(), "RETURN 99999");
    EXPECT_EQ(splitStatements(longLine), List{longLine});
    // An unclosed quote keeps its whole text, because quoted bytes are copied to the end of input.
    EXPECT_EQ(splitStatements(longQuote), List{longQuote});
    // The unclosed comment drops everything after "RETURN 1 ", and trimSpace then removes the
    // blank before it.
    EXPECT_EQ(splitStatements(longComment), List{"RETURN 1"});
    EXPECT_EQ(splitStatements(manyOpeners).size(), 1u);
    // Quadratic work on these sizes would take minutes even without sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(TrimSpace, Unicode) {
    // The ASCII tab, line feed, carriage return, vertical tab and form feed are all treated as
    // space.
    EXPECT_EQ(trimSpace(" \t\n\r\v\f"), "");
    // U+2003 (Zs) and U+2028 (Zl) go through the category lookup, while U+0085 is matched by the
    // switch; the blank between a and b stays.
    EXPECT_EQ(trimSpace("\u2003a b\u2028\u0085"), "a b");
    // The invalid byte decodes as -1, which is not space, so it is kept and only the trailing
    // blank goes.
    EXPECT_EQ(trimSpace("\xff "), "\xff");
}

}  // namespace
}  // namespace vyrnacli::query
