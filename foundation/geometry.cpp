/*
 * Shifts and merges axis-aligned boxes, and builds, multiplies and inverts 3x3 matrices. A tile
 * number is split into a column and a row, which move the box by whole multiples of its own size.
 * Inversion goes through an LU factorization and throws for a matrix with a zero pivot.
 */
#include "foundation/geometry.hpp"

#include <boost/numeric/ublas/lu.hpp>
#include <boost/numeric/ublas/matrix.hpp>

#include <algorithm>
#include <climits>
#include <limits>
#include <stdexcept>
#include <vector>
#include <cmath>

namespace tgrx_core
{

BoxT BoxT::tile(int x, int y) const
{
    double const w = width();
    double const h = height();
    double const dx = x * w;
    double const dy = y * h;
    return {{m_Min.m_X + dx, m_Min.m_Y + dy}, {m_Max.m_X + dx, m_Max.m_Y + dy}};
}

BoxT BoxT::tileFromNumber(int n, int columns) const
{
    if (columns == 0)
        throw std::invalid_argument("Tile column count must not be 0");
    // INT_MIN / -1 does not fit an int, and both the division and the remainder would be
    // undefined.
    if (n == INT_MIN && columns == -1)
        throw std::invalid_argument("Tile number out of range");
    // Division truncates toward zero: with 4 columns, tile 6 is column 2, row 1, but tile -1 is
    // column -1, row 0.
    return tile(n % columns, n / columns);
}

void BoxT::combine(BoxT const& other)
{
    m_Min.m_X = std::min(m_Min.m_X, other.m_Min.m_X);
    m_Min.m_Y = std::min(m_Min.m_Y, other.m_Min.m_Y);
    m_Max.m_X = std::max(m_Max.m_X, other.m_Max.m_X);
    m_Max.m_Y = std::max(m_Max.m_Y, other.m_Max.m_Y);
}

BoxT const& BoxT::unitBox()
{
    static BoxT const box{{0.0, 0.0}, {1.0, 1.0}};
    return box;
}

// The neutral start of a union: its minimum is above and its maximum below every finite value, so
// the first combine takes over the other box whole.
BoxT const& BoxT::flippedBox()
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    static BoxT const box{{inf, inf}, {-inf, -inf}};
    return box;
}

Matrix3x3T Matrix3x3T::translation(double dx, double dy)
{
    return Matrix3x3T({1.0, 0.0, dx, 0.0, 1.0, dy, 0.0, 0.0, 1.0});
}

Matrix3x3T Matrix3x3T::scaling(double sx, double sy)
{
    return Matrix3x3T({sx, 0.0, 0.0, 0.0, sy, 0.0, 0.0, 0.0, 1.0});
}

Matrix3x3T Matrix3x3T::rotation(double angle)
{
    double const c = std::cos(angle);
    double const s = std::sin(angle);
    return Matrix3x3T({c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0});
}

Matrix3x3T Matrix3x3T::operator*(Matrix3x3T const& b) const
{
    Matrix3x3T r;
    // The brackets fix the order of the additions, and the leading 0.0 turns a sum of -0.0
    // products into 0.0.
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            r(i, j) = ((0.0 + (*this)(i, 0) * b(0, j)) + (*this)(i, 1) * b(1, j)) + (*this)(i, 2) * b(2, j);
    return r;
}

Matrix3x3T Matrix3x3T::inverse() const
{
    namespace ublas = boost::numeric::ublas;
    // std::vector storage: uBLAS's default storage does not compile under C++20.
    using MatrixT = ublas::matrix<double, ublas::row_major, std::vector<double>>;
    using PermutationT = ublas::permutation_matrix<std::size_t, std::vector<std::size_t>>;

    // A copy, because the factorization overwrites its matrix with the two factors.
    MatrixT lu(3, 3);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            lu(i, j) = (*this)(i, j);
    PermutationT pivots(3);
    // lu_factorize returns the 1-based row of the first exactly-zero pivot.
    if (ublas::lu_factorize(lu, pivots) != 0)
        throw std::invalid_argument("Matrix not inversible");
    // Starts as the identity and is solved in place, column by column, into the inverse; the
    // pivots repeat the factorization's row swaps on it.
    MatrixT inv = ublas::identity_matrix<double>(3);
    ublas::lu_substitute(lu, pivots, inv);

    Matrix3x3T r;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            r(i, j) = inv(i, j);
    return r;
}

} // namespace tgrx_core
