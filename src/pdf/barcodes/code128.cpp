// Code 128, our own encoder: the packaged one stops at 60 symbol characters
// and we take up to 80 content characters.
//
// Code sets are chosen by a shortest-path search over (position, code set):
// each step either encodes one character in the current set (two digits in
// set C), shifts for one character between A and B, or switches set. With at
// most 80 characters the table is tiny, and the result is the fewest symbol
// characters any choice of sets can give.

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "pdf/barcodes/encoders.hpp"

namespace qp::pdf::barcodes::internal {
namespace {

constexpr int kMaxRunes = 80;

// Bar and space widths of symbol values 0..105 (three bars, three spaces,
// eleven modules each) and of the stop pattern (thirteen modules).
constexpr std::array<const char*, 107> kPatterns = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212",
    "221213", "221312", "231212", "112232", "122132", "122231", "113222", "123122", "123221",
    "223211", "221132", "221231", "213212", "223112", "312131", "311222", "321122", "321221",
    "312212", "322112", "322211", "212123", "212321", "232121", "111323", "131123", "131321",
    "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331", "132131",
    "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131",
    "311123", "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111",
    "111224", "111422", "121124", "121421", "141122", "141221", "112214", "112412", "122114",
    "122411", "142112", "142211", "241211", "221114", "413111", "241112", "134111", "111242",
    "121142", "121241", "114212", "124112", "124211", "411212", "421112", "421211", "212141",
    "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112",
};

constexpr int kShift = 98;
constexpr int kCodeC = 99;
constexpr int kCodeB = 100;
constexpr int kCodeA = 101;
constexpr int kStartA = 103;
constexpr int kStop = 106;
constexpr int kCheckModulus = 103;

enum Set { A = 0, B = 1, C = 2 };
constexpr int kSets = 3;

enum class Step : std::uint8_t { Encode, Shift, SwitchA, SwitchB, SwitchC };

bool InA(unsigned char c) { return c < 96; }
bool InB(unsigned char c) { return c >= 32 && c < 128; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

int ValueIn(Set set, unsigned char c) { return set == A && c < 32 ? c + 64 : c - 32; }

// Counts code points the way a UTF-8 decoder does, a stray byte counting as one.
int CountRunes(std::string_view s) {
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    std::size_t j = 1;
    while (j < len && i + j < s.size() && (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80) ++j;
    i += j == len ? len : 1;
  }
  return n;
}

std::vector<int> ChooseValues(std::string_view text) {
  const int n = static_cast<int>(text.size());
  constexpr int kInf = std::numeric_limits<int>::max() / 4;
  std::vector<std::array<int, kSets>> cost(n + 1);
  std::vector<std::array<Step, kSets>> step(n + 1);
  cost[n] = {0, 0, 0};
  for (int i = n - 1; i >= 0; --i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::array<int, kSets> direct{kInf, kInf, kInf};
    std::array<Step, kSets> how{};
    if (InA(c)) {
      direct[A] = 1 + cost[i + 1][A];
      how[A] = Step::Encode;
    } else {
      direct[A] = 2 + cost[i + 1][A];
      how[A] = Step::Shift;
    }
    if (InB(c)) {
      direct[B] = 1 + cost[i + 1][B];
      how[B] = Step::Encode;
    } else {
      direct[B] = 2 + cost[i + 1][B];
      how[B] = Step::Shift;
    }
    if (i + 1 < n && IsDigit(c) && IsDigit(static_cast<unsigned char>(text[i + 1]))) {
      direct[C] = 1 + cost[i + 2][C];
      how[C] = Step::Encode;
    }
    for (int s = 0; s < kSets; ++s) {
      cost[i][s] = direct[s];
      step[i][s] = how[s];
      // A switch is one symbol and is followed by a direct step in the new
      // set; two switches in a row are never shorter than one.
      for (int t = 0; t < kSets; ++t) {
        if (t != s && 1 + direct[t] < cost[i][s]) {
          cost[i][s] = 1 + direct[t];
          step[i][s] = t == A ? Step::SwitchA : t == B ? Step::SwitchB : Step::SwitchC;
        }
      }
    }
  }

  // Start in the set that needs fewest symbols; on a tie prefer C, then B.
  Set set = B;
  if (cost[0][C] <= cost[0][set]) set = C;
  if (cost[0][A] < cost[0][set]) set = A;

  std::vector<int> values;
  values.reserve(2 * n + 3);
  values.push_back(kStartA + set);
  for (int i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (step[i][set]) {
      case Step::Encode:
        if (set == C) {
          values.push_back((c - '0') * 10 + (text[i + 1] - '0'));
          i += 2;
        } else {
          values.push_back(ValueIn(set, c));
          i += 1;
        }
        break;
      case Step::Shift:
        values.push_back(kShift);
        values.push_back(ValueIn(set == A ? B : A, c));
        i += 1;
        break;
      case Step::SwitchA:
        values.push_back(kCodeA);
        set = A;
        break;
      case Step::SwitchB:
        values.push_back(kCodeB);
        set = B;
        break;
      case Step::SwitchC:
        values.push_back(kCodeC);
        set = C;
        break;
    }
  }

  long sum = values[0];
  for (std::size_t k = 1; k < values.size(); ++k) sum += static_cast<long>(k) * values[k];
  values.push_back(static_cast<int>(sum % kCheckModulus));
  values.push_back(kStop);
  return values;
}

}  // namespace

Result<Modules> EncodeCode128(std::string_view content) {
  const int runes = CountRunes(content);
  if (runes < 1 || runes > kMaxRunes) {
    return Error("content length should be between 1 and 80 runes but got " + std::to_string(runes));
  }
  for (char ch : content) {
    if (static_cast<unsigned char>(ch) >= 128) {
      return Error("\"" + std::string(content) + "\" could not be encoded");
    }
  }

  Modules m;
  m.height = 1;
  for (int v : ChooseValues(content)) {
    bool bar = true;
    for (const char* w = kPatterns[v]; *w; ++w, bar = !bar) {
      m.dark.insert(m.dark.end(), static_cast<std::size_t>(*w - '0'), bar ? 1 : 0);
    }
  }
  m.width = static_cast<int>(m.dark.size());
  return m;
}

}  // namespace qp::pdf::barcodes::internal
