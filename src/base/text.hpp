// Small text helpers shared by every module: quoting, the shortest number
// forms used in messages and documents, letter case.
#pragma once

#include <string>
#include <string_view>

namespace qp {

// A double-quoted text with escapes (\" \\ \n \t \xNN for stray bytes and
// control characters); valid UTF-8 is copied as it is. This is the %q form
// of quoted messages.
std::string Quote(std::string_view text);

// The shortest decimal text that reads back as the same double, in the %g/%v
// form: exponent form (1e+06, 1.5e-05) when the decimal exponent is below -4
// or at least 6, plain digits otherwise; "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);
// The same, appended to `out` without a temporary.
void AppendFloat(std::string& out, double v);

// The shortest round-trip digits of a finite `v`, in exponent form when the
// decimal exponent is below `exp_low` or at least `exp_high`, the exponent
// written with at least `min_exp_digits` digits. The %g form above is
// (-4, 6, 2); JSON's is (-6, 21, 1).
void AppendShortestDecimal(std::string& out, double v, int exp_low, int exp_high, int min_exp_digits);

// ASCII-only letter case, as used for names, keys and formats.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);

// Trims the ASCII white space of HTML and CSS (space, \t, \n, \r, \f, \v).
std::string_view TrimSpace(std::string_view s);

}  // namespace qp
