// A small check library for the test programs: they build natively (with
// sanitizers) and for Windows (run under Wine), where no test framework is
// at hand. A test program calls its groups from main and returns
// CheckSummary(), which prints "N checks, M failed" and gives the exit code.
//
//   CHECK(cond)                        plain condition
//   CHECK_MSG(cond, fmt, ...)          condition with a printf-style detail
//   CHECK_EQ_INT(actual, expected)     64-bit integers, both shown on failure
//   CHECK_EQ_STR(actual, expected)     byte strings (std::string or char*), shown escaped
//
// Each failure prints file:line, the expression and the detail; the current
// group and case (CheckCase) name it.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>

inline int& CheckRunCount() { static int n; return n; }
inline int& CheckFailCount() { static int n; return n; }
inline std::string& CheckCurrentCase() { static std::string s; return s; }

// Shows bytes outside printable ASCII as \xNN, so GBK and CR/LF are exact.
inline std::string CheckEscape(const std::string& s, size_t max = 400)
{
    std::string out;
    char b[8];
    for (size_t i = 0; i < s.size() && i < max; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c >= 32 && c < 127) out += (char)c;
        else { snprintf(b, sizeof b, "\\x%02x", c); out += b; }
    }
    if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
    return out;
}

inline void CheckGroup(const char* name)
{
    printf("== %s\n", name);
    fflush(stdout);
    CheckCurrentCase().clear();
}

inline void CheckCase(const std::string& name) { CheckCurrentCase() = name; }

inline bool CheckReport(bool ok, const char* expr, const char* file, int line, const char* fmt, ...)
{
    CheckRunCount()++;
    if (ok) return true;
    CheckFailCount()++;
    char detail[4096] = "";
    if (fmt && *fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(detail, sizeof detail, fmt, ap);
        va_end(ap);
    }
    printf("FAIL %s:%d%s%s: %s%s%s\n", file, line, CheckCurrentCase().empty() ? "" : " [",
           CheckCurrentCase().empty() ? "" : (CheckCurrentCase() + "]").c_str(), expr, *detail ? " -- " : "", detail);
    fflush(stdout);
    return false;
}

#define CHECK(cond) CheckReport(!!(cond), #cond, __FILE__, __LINE__, "")
#define CHECK_MSG(cond, ...) CheckReport(!!(cond), #cond, __FILE__, __LINE__, __VA_ARGS__)
#define CHECK_EQ_INT(actual, expected)                                                              \
    do {                                                                                            \
        long long check_a_ = (long long)(actual), check_e_ = (long long)(expected);                 \
        CheckReport(check_a_ == check_e_, #actual " == " #expected, __FILE__, __LINE__,             \
                    "got %lld, expected %lld", check_a_, check_e_);                                 \
    } while (0)
#define CHECK_EQ_STR(actual, expected)                                                              \
    do {                                                                                            \
        std::string check_a_(actual), check_e_(expected);                                           \
        CheckReport(check_a_ == check_e_, #actual " == " #expected, __FILE__, __LINE__,             \
                    "\n   got      \"%s\"\n   expected \"%s\"", CheckEscape(check_a_).c_str(),       \
                    CheckEscape(check_e_).c_str());                                                 \
    } while (0)

inline int CheckSummary()
{
    printf("%d checks, %d failed\n", CheckRunCount(), CheckFailCount());
    fflush(stdout);
    return CheckFailCount() == 0 && CheckRunCount() > 0 ? 0 : 1;
}
