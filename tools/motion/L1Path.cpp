#include "L1Path.h"

#include <algorithm>
#include <cmath>
#include <coin/ClpSimplex.hpp>
#include <coin/CoinPackedMatrix.hpp>

namespace bisphere::motion {

namespace {

// The penalties on the first, second and third differences, per power of the
// time constant in frames.
constexpr double kFirst = 0.3, kSecond = 0.03, kThird = 1e-4;
// The corridor's half-width, in shake widths.
constexpr double kCorridor = 3.0;
// A straight piece is a rest when its slope is within this many standard
// errors of zero, or when it moves less than kStill over its length.
constexpr double kRestErrors = 3.0;
constexpr double kStill = 0.1;
// A difference this small (relative to the series' range) is zero: the
// simplex ends on a vertex, where the zero ones are zero to rounding.
constexpr double kZero = 1e-7;

// The coefficients of the first, second and third differences.
// Long series: windows of this many time constants, overlapping by this
// many (at least 900 and 300 frames).
constexpr double kWindow = 30, kOverlap = 10;

constexpr double kDifference[3][4] = {{-1, 1, 0, 0}, {1, -2, 1, 0}, {-1, 3, -3, 1}};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    const auto mid = v.begin() + static_cast<long>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

// The linear program over p (n values), d (n deviations outside the
// corridor) and e1, e2, e3 (the absolute differences of each order):
//   minimise sum d + w1 sum e1 + w2 sum e2 + w3 sum e3
//   with c - B - d <= p <= c + B + d and -e_k <= D^k p <= e_k.
// One matrix serves every step: the corridor is in the row bounds, a
// difference held at zero is an e_k bounded by zero, and a penalty left out
// is a zero cost.
class PathProgram {
  public:
    PathProgram(const std::vector<double>& c, const double weights[3])
        : _c(c), _n(static_cast<int>(c.size())) {
        const int n = _n;
        for (int k = 0; k < 3; ++k) _count[k] = std::max(0, n - 1 - k);
        _first[0] = 2 * n;
        _first[1] = _first[0] + _count[0];
        _first[2] = _first[1] + _count[1];
        const int columns = _first[2] + _count[2];
        std::vector<int> rows, cols;
        std::vector<double> values;
        auto put = [&](int r, int col, double v) {
            rows.push_back(r);
            cols.push_back(col);
            values.push_back(v);
        };
        // Rows 2i and 2i+1: p_i - d_i <= c_i + B and p_i + d_i >= c_i - B.
        for (int i = 0; i < n; ++i) {
            put(2 * i, i, 1);
            put(2 * i, n + i, -1);
            put(2 * i + 1, i, 1);
            put(2 * i + 1, n + i, 1);
        }
        int row = 2 * n;
        for (int k = 0; k < 3; ++k) {
            for (int j = 0; j < _count[k]; ++j, row += 2) {
                for (int m = 0; m <= k + 1; ++m) {
                    put(row, j + m, kDifference[k][m]);
                    put(row + 1, j + m, kDifference[k][m]);
                }
                put(row, _first[k] + j, -1);     // D p - e <= 0
                put(row + 1, _first[k] + j, 1);  // D p + e >= 0
            }
        }
        const int rowCount = row;
        const CoinPackedMatrix matrix(true, rows.data(), cols.data(), values.data(),
                                      static_cast<CoinBigIndex>(values.size()));
        std::vector<double> lower(static_cast<std::size_t>(columns), 0.0),
            upper(static_cast<std::size_t>(columns), COIN_DBL_MAX),
            cost(static_cast<std::size_t>(columns), 0.0);
        for (int i = 0; i < n; ++i) {
            lower[static_cast<std::size_t>(i)] = -COIN_DBL_MAX;
            cost[static_cast<std::size_t>(n + i)] = 1;
        }
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < _count[k]; ++j)
                cost[static_cast<std::size_t>(_first[k] + j)] = weights[k];
        std::vector<double> rowLower(static_cast<std::size_t>(rowCount)),
            rowUpper(static_cast<std::size_t>(rowCount));
        for (int r = 2 * n; r < rowCount; r += 2) {
            rowLower[static_cast<std::size_t>(r)] = -COIN_DBL_MAX;
            rowUpper[static_cast<std::size_t>(r)] = 0;
            rowLower[static_cast<std::size_t>(r) + 1] = 0;
            rowUpper[static_cast<std::size_t>(r) + 1] = COIN_DBL_MAX;
        }
        _model.setLogLevel(0);
        _model.loadProblem(matrix, lower.data(), upper.data(), cost.data(), rowLower.data(),
                           rowUpper.data());
        setCorridor(0);
    }

    void setCorridor(double halfWidth) {
        for (int i = 0; i < _n; ++i) {
            const double c = _c[static_cast<std::size_t>(i)];
            _model.setRowBounds(2 * i, -COIN_DBL_MAX, c + halfWidth);
            _model.setRowBounds(2 * i + 1, c - halfWidth, COIN_DBL_MAX);
        }
    }
    void setWeight(int order, double w) {
        for (int j = 0; j < _count[order]; ++j)
            _model.setObjectiveCoefficient(_first[order] + j, w);
    }
    // Holds the difference of `order` at `index` at zero.
    void holdZero(int order, int index) { _model.setColumnUpper(_first[order] + index, 0); }

    // Solves; p and its differences of each order, or false.
    bool solve() {
        _model.dual();
        if (!_model.isProvenOptimal()) {
            _model.primal();
            if (!_model.isProvenOptimal()) return false;
        }
        const double* x = _model.primalColumnSolution();
        _p.assign(x, x + _n);
        for (int k = 0; k < 3; ++k) {
            _d[k].resize(static_cast<std::size_t>(_count[k]));
            for (int j = 0; j < _count[k]; ++j) {
                double v = 0;
                for (int m = 0; m <= k + 1; ++m)
                    v += kDifference[k][m] * _p[static_cast<std::size_t>(j + m)];
                _d[k][static_cast<std::size_t>(j)] = v;
            }
        }
        return true;
    }
    const std::vector<double>& path() const { return _p; }
    const std::vector<double>& differences(int order) const { return _d[order]; }

  private:
    const std::vector<double>& _c;
    int _n;
    int _count[3] = {0, 0, 0}, _first[3] = {0, 0, 0};
    ClpSimplex _model;
    std::vector<double> _p, _d[3];
};

}  // namespace

double shakeWidth(const std::vector<double>& series, const std::vector<double>& smooth) {
    std::vector<double> r;
    for (std::size_t i = 0; i < series.size() && i < smooth.size(); ++i)
        r.push_back(series[i] - smooth[i]);
    const double m = median(r);
    for (double& x : r) x = std::fabs(x - m);
    return 1.4826 * median(r);
}

namespace {

std::optional<std::vector<double>> l1Window(const std::vector<double>& c,
                                            const std::vector<double>& reference, double N) {
    const int n = static_cast<int>(c.size());
    if (n < 4) return c;
    const double weights[3] = {kFirst * N, kSecond * N * N, kThird * N * N * N};
    const double sigma = shakeWidth(c, reference);
    const auto [low, high] = std::minmax_element(c.begin(), c.end());
    const double zero = kZero * std::max(1.0, *high - *low);
    try {
        PathProgram program(c, weights);
        // 1. The smooth path within the corridor.
        program.setCorridor(kCorridor * sigma);
        if (!program.solve()) return std::nullopt;
        std::vector<bool> straight(static_cast<std::size_t>(std::max(0, n - 2)));
        for (std::size_t j = 0; j < straight.size(); ++j) {
            straight[j] = std::fabs(program.differences(1)[j]) < zero;
            if (straight[j]) program.holdZero(1, static_cast<int>(j));
        }
        // 2. Refitted to the series with its straight pieces kept.
        program.setCorridor(0);
        program.setWeight(0, 0);
        if (!program.solve()) return std::nullopt;
        // The straight pieces: a run of zero second differences j in [a, b)
        // is the piece over frames [a, b + 1], whose slope is known to within
        // `error`.
        struct Piece {
            std::size_t a, b;
            double slope, error;
        };
        auto pieces = [&] {
            std::vector<Piece> found;
            for (std::size_t a = 0; a < straight.size();) {
                if (!straight[a]) {
                    ++a;
                    continue;
                }
                std::size_t b = a;
                while (b < straight.size() && straight[b]) ++b;
                const double length = static_cast<double>(b - a + 2);
                found.push_back({a, b, program.differences(0)[a],
                                 sigma * std::sqrt(12.0 / (length * length * length - length))});
                a = b;
            }
            return found;
        };
        // Two neighbouring pieces whose slopes the series cannot tell apart
        // are one: the corner between them is the penalties' pull (the
        // first differences' at a clip's ends, which would otherwise start a
        // pan that runs from the first frame with a short rest), and it is
        // straightened.
        for (int round = 0; round < 4; ++round) {
            const std::vector<Piece> found = pieces();
            bool merged = false;
            for (std::size_t k = 1; k < found.size(); ++k) {
                const Piece &left = found[k - 1], &right = found[k];
                if (std::fabs(left.slope - right.slope) >=
                    kRestErrors * std::hypot(left.error, right.error))
                    continue;
                for (std::size_t j = left.b; j < right.a; ++j) {
                    straight[j] = true;
                    program.holdZero(1, static_cast<int>(j));
                }
                merged = true;
            }
            if (!merged) break;
            if (!program.solve()) return std::nullopt;
        }
        // 3. The straight pieces that are rests, held still.
        bool rests = false;
        for (const Piece& piece : pieces()) {
            const double length = static_cast<double>(piece.b - piece.a + 2);
            if (std::fabs(piece.slope) < kRestErrors * piece.error ||
                std::fabs(piece.slope) * (length - 1) < kStill) {
                for (std::size_t j = piece.a; j <= piece.b; ++j)
                    program.holdZero(0, static_cast<int>(j));
                rests = true;
            }
        }
        if (rests && !program.solve()) return std::nullopt;
        return program.path();
    } catch (...) {
        // The solver's own errors (CoinError) are not std::exceptions.
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::vector<double>> l1Path(const std::vector<double>& c,
                                          const std::vector<double>& reference, double frames) {
    // The simplex's time grows faster than the length, so a long series is
    // solved in windows of kWindow time constants that overlap by kOverlap,
    // blended linearly across each overlap.
    const double N = std::max(1.0, frames);
    const std::size_t n = c.size();
    if (reference.size() != n) return std::nullopt;
    const auto window = static_cast<std::size_t>(std::max(900.0, kWindow * N));
    const auto overlap = static_cast<std::size_t>(std::max(300.0, kOverlap * N));
    if (n <= window) return l1Window(c, reference, N);
    std::vector<double> out(n, 0.0);
    for (std::size_t begin = 0, done = 0; done < n; begin += window - overlap) {
        const std::size_t end = std::min(n, begin + window);
        const auto part =
            l1Window({c.begin() + static_cast<long>(begin), c.begin() + static_cast<long>(end)},
                     {reference.begin() + static_cast<long>(begin),
                      reference.begin() + static_cast<long>(end)},
                     N);
        if (!part) return std::nullopt;
        // [begin, done) overlaps the previous window's part.
        for (std::size_t i = begin; i < end; ++i) {
            const double v = (*part)[i - begin];
            if (i < done) {
                const double w =
                    static_cast<double>(i - begin + 1) / static_cast<double>(done - begin + 1);
                out[i] = (1 - w) * out[i] + w * v;
            } else {
                out[i] = v;
            }
        }
        done = end;
    }
    return out;
}

}  // namespace bisphere::motion
