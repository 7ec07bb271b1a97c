// Sets of rows as bit sets, 64 rows a word: the observed rows of a column
// (and the rows at the upper value of a two-valued one), so that the rows
// two columns share, and their 2 x 2 table, are counted a word at a time.
#ifndef TAVREK_KERNELS_ROWS_H
#define TAVREK_KERNELS_ROWS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrek_kernels {

// Rows per word of a bit set.
constexpr std::size_t rows_per_word = 64;

inline std::size_t row_words(std::size_t n) { return (n + rows_per_word - 1) / rows_per_word; }

inline void set_row(std::uint64_t* set, std::size_t row) {
  set[row / rows_per_word] |= std::uint64_t{1} << (row % rows_per_word);
}

// The set bits of a word, by the parallel (SWAR) count of Hacker's Delight
// (Warren 2002, section 5-1): a few inline operations, where the builtin
// without a popcount instruction in the target is a call into libgcc.
inline std::int64_t count_bits(std::uint64_t word) {
  word -= (word >> 1) & 0x5555555555555555ULL;
  word = (word & 0x3333333333333333ULL) + ((word >> 2) & 0x3333333333333333ULL);
  word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<std::int64_t>((word * 0x0101010101010101ULL) >> 56);
}

// The number of rows in both of two sets of `words` words.
inline std::int64_t count_both(const std::uint64_t* a, const std::uint64_t* b, std::size_t words) {
  std::int64_t k = 0;
  for (std::size_t w = 0; w < words; ++w) k += count_bits(a[w] & b[w]);
  return k;
}

// m bit sets of the same n rows, side by side, all rows unset at first.
class RowSets {
 public:
  RowSets(std::size_t n, std::size_t m) : words_(row_words(n)), bits_(words_ * m, 0) {}
  std::size_t words() const { return words_; }
  std::uint64_t* operator[](std::size_t j) { return bits_.data() + j * words_; }
  const std::uint64_t* operator[](std::size_t j) const { return bits_.data() + j * words_; }

 private:
  std::size_t words_;
  std::vector<std::uint64_t> bits_;
};

}  // namespace tavrek_kernels

#endif  // TAVREK_KERNELS_ROWS_H
