// Wildcard matching against a plain recursive matcher written from the rules
// ('*' tries every later position, '?' takes one character, a name that runs
// out where the pattern wants a '.' matches when only '*'s follow), over every
// short name and pattern of a small alphabet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/vfs.h"

namespace {

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool OnlyStars(const char* pattern) {
    while (*pattern == '*')
        ++pattern;
    return *pattern == 0;
}

bool Reference(const char* name, const char* pattern) {
    if (*pattern == '*') {
        for (const char* at = name;; ++at) {
            if (Reference(at, pattern + 1))
                return true;
            if (!*at)
                return false;
        }
    }
    if (!*name) {
        if (!*pattern)
            return true;
        return *pattern == '.' && OnlyStars(pattern + 1);
    }
    if (!*pattern)
        return false;
    if (*pattern == '?' || Upper(*pattern) == Upper(*name))
        return Reference(name + 1, pattern + 1);
    return false;
}

void Strings(const std::string& alphabet, size_t maxLength, std::vector<std::string>* out) {
    out->push_back("");
    size_t begin = 0;
    for (size_t length = 1; length <= maxLength; ++length) {
        const size_t end = out->size();
        for (size_t i = begin; i < end; ++i)
            for (char c : alphabet)
                out->push_back((*out)[i] + c);
        begin = end;
    }
}

TEST(Wildcards, AgreeWithTheReferenceOnEveryShortInput) {
    std::vector<std::string> names;
    std::vector<std::string> patterns;
    Strings("aB.", 5, &names);
    Strings("Ab.*?", 5, &patterns);
    size_t matches = 0;
    for (const std::string& pattern : patterns)
        for (const std::string& name : names) {
            const bool expected = Reference(name.c_str(), pattern.c_str());
            matches += expected;
            ASSERT_EQ(EmuVfsWildcardMatch(name.c_str(), pattern.c_str()), expected)
                << "name \"" << name << "\" pattern \"" << pattern << "\"";
        }
    EXPECT_GT(matches, 1000u);  // the table is not trivially false
}

TEST(Wildcards, TheDocumentedCases) {
    struct Case {
        const char* name;
        const char* pattern;
        bool matches;
    };
    const Case cases[] = {
        {"README", "*.*", true},  {"a.txt", "*.*", true}, {"README", "*.", true},
        {"a.txt", "*.", true},    {"", "?", false},       {"x", "?", true},
        {"aXXb", "a*b", true},    {"ab", "a*b", true},    {"abc", "a*b", false},
        {"KERNEL32.DLL", "kernel32.dll", true},
        {"a", "a.*", true},       {"a", "a.b", false},    {"anything", "*", true},
        {"", "*", true},          {"", "", true},         {"a", "", false},
        // Kept names are UTF-8: '?' takes a whole character, and only ASCII
        // letters fold.
        {"\xC9", "\xE9", false},                {"\xC3\x89", "\xC3\xA9", false},
        {"\xD1\x81.txt", "?.txt", true},         {"\xD1\x81", "??", false},
        {"\xD1\x81", "A", false},               {"x\xD1\x81y", "*?y", true},
        {"\xEA\xB0\x80", "?", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.pattern);
        EXPECT_EQ(EmuVfsWildcardMatch(c.name, c.pattern), c.matches);
    }
}

}  // namespace
