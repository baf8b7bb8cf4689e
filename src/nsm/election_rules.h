#pragma once

// Small parsing rules of the election's operator commands. Stateless.

#include <cstdint>
#include <string>

namespace nsm {

struct TokenRange {
    int32_t low = 0;
    int32_t high = 0;
};

// "<low>-<high>" after trailing LF, CR and blanks are stripped; both decimal
// (leading white space allowed, trailing characters ignored), both above 0,
// low < high and at least 1000 apart.
bool parseTokenRange(const std::string &text, TokenRange &out);

// A decision hook's answer: true only when the output, trailing LF, CR and
// blanks stripped, reads as the decimal integer 1.
bool outputAllows(const std::string &output);

// The gate's and health check's answer with trailing blanks, tabs, CR, LF
// and leading blanks and tabs removed.
std::string trimCommandAnswer(const std::string &output);

}  // namespace nsm
