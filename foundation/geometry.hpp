#pragma once
// Plane geometry values: points, axis-aligned boxes and 3x3 homogeneous
// transforms. Plain values: copied freely, never shared, never locked.
//
// Boost.Geometry sees these types only through foundation/geometry_bg.hpp,
// which the few geometry units include; this header stays light.

#include <array>
#include <cstddef>

namespace tgrx_core
{

template <typename T> class PointGenericT;

// A 2D point. Scripts read coordinates in single precision (x(), y()); the
// engine computes with the stored doubles (m_X, m_Y).
template <> class PointGenericT<double>
{
public:
    double m_X = 0.0;
    double m_Y = 0.0;

    constexpr PointGenericT() = default;
    constexpr PointGenericT(double x, double y) : m_X(x), m_Y(y) {}

    // Script-side accessors: single precision by design.
    float x() const { return static_cast<float>(m_X); }
    float y() const { return static_cast<float>(m_Y); }
    void setX(float x) { m_X = static_cast<double>(x); }
    void setY(float y) { m_Y = static_cast<double>(y); }

    PointGenericT operator+(PointGenericT const& o) const { return {m_X + o.m_X, m_Y + o.m_Y}; }
    PointGenericT operator-(PointGenericT const& o) const { return {m_X - o.m_X, m_Y - o.m_Y}; }
    // Flips the sign bits, so (0, 0) becomes (-0, -0).
    PointGenericT operator-() const { return {-m_X, -m_Y}; }
    PointGenericT operator*(float s) const { return {m_X * double(s), m_Y * double(s)}; }
    PointGenericT& operator+=(PointGenericT const& o)
    {
        m_X += o.m_X;
        m_Y += o.m_Y;
        return *this;
    }
    PointGenericT& operator-=(PointGenericT const& o)
    {
        m_X -= o.m_X;
        m_Y -= o.m_Y;
        return *this;
    }
    PointGenericT& operator*=(float s)
    {
        m_X *= double(s);
        m_Y *= double(s);
        return *this;
    }
    bool operator==(PointGenericT const& o) const = default;
};

inline PointGenericT<double> operator*(float s, PointGenericT<double> const& p) { return p * s; }

template <typename T> class BoxGenericT;

// An axis-aligned box. Nothing forces min <= max: the flipped box (min +inf,
// max -inf) is the neutral element of combine().
template <> class BoxGenericT<double>
{
public:
    using PointT = PointGenericT<double>;

    PointT m_Min;
    PointT m_Max;

    constexpr BoxGenericT() = default;
    constexpr BoxGenericT(PointT const& minCorner, PointT const& maxCorner) : m_Min(minCorner), m_Max(maxCorner) {}
    constexpr BoxGenericT(double minX, double minY, double maxX, double maxY) : m_Min(minX, minY), m_Max(maxX, maxY)
    {
    }

    PointT& minCorner() { return m_Min; }
    PointT& maxCorner() { return m_Max; }
    PointT const& minCorner() const { return m_Min; }
    PointT const& maxCorner() const { return m_Max; }
    void setMinCorner(PointT const& p) { m_Min = p; }
    void setMaxCorner(PointT const& p) { m_Max = p; }

    double width() const { return m_Max.m_X - m_Min.m_X; }
    double height() const { return m_Max.m_Y - m_Min.m_Y; }
    double area() const { return (m_Max.m_Y - m_Min.m_Y) * (m_Max.m_X - m_Min.m_X); }
    PointT center() const { return {(m_Min.m_X + m_Max.m_X) * 0.5, (m_Min.m_Y + m_Max.m_Y) * 0.5}; }

    // This box moved by x widths and y heights.
    BoxGenericT tile(int x, int y) const;
    // tile(n % columns, n / columns), truncating division. std::invalid_argument
    // for columns 0 and for INT_MIN / -1, where the division has no result.
    BoxGenericT tileFromNumber(int n, int columns) const;

    // Strict overlap: boxes that only touch do not intersect.
    bool intersects(BoxGenericT const& other) const
    {
        return !(m_Min.m_X >= other.m_Max.m_X || other.m_Min.m_X >= m_Max.m_X || m_Min.m_Y >= other.m_Max.m_Y ||
                 other.m_Min.m_Y >= m_Max.m_Y);
    }
    // Inclusive containment of a box with positive extent on both axes.
    bool within(BoxGenericT const& other) const
    {
        return other.m_Min.m_X <= m_Min.m_X && m_Max.m_X <= other.m_Max.m_X && m_Min.m_X < m_Max.m_X &&
               other.m_Min.m_Y <= m_Min.m_Y && m_Max.m_Y <= other.m_Max.m_Y && m_Min.m_Y < m_Max.m_Y;
    }
    // In place: the per-axis hull of both boxes.
    void combine(BoxGenericT const& other);

    static BoxGenericT const& unitBox();
    static BoxGenericT const& flippedBox();

    bool operator==(BoxGenericT const& o) const = default;
};

template <typename T, std::size_t R, std::size_t C> class CMatrixGenericT;

// A 3x3 homogeneous 2D transform acting on column vectors:
// (x, y) -> (m00 x + m01 y + m02, m10 x + m11 y + m12). A * B applies B first.
template <> class CMatrixGenericT<double, 3, 3>
{
public:
    using PointT = PointGenericT<double>;

    // A default matrix is the identity, never unset memory.
    CMatrixGenericT() : m_Values{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0} {}
    explicit CMatrixGenericT(std::array<double, 9> const& rowMajor) : m_Values(rowMajor) {}

    static CMatrixGenericT identity() { return CMatrixGenericT(); }
    static CMatrixGenericT translation(double dx, double dy);
    static CMatrixGenericT scaling(double sx, double sy);
    // Counter-clockwise rotation by angle radians about the origin.
    static CMatrixGenericT rotation(double angle);

    static constexpr std::size_t size1() { return 3; }
    static constexpr std::size_t size2() { return 3; }

    double& operator()(std::size_t row, std::size_t col) { return m_Values[row * 3 + col]; }
    double operator()(std::size_t row, std::size_t col) const { return m_Values[row * 3 + col]; }
    std::array<double, 9> const& values() const { return m_Values; }

    CMatrixGenericT operator*(CMatrixGenericT const& b) const;
    // std::invalid_argument "Matrix not inversible" for a singular matrix.
    CMatrixGenericT inverse() const;

    PointT apply(PointT const& p) const
    {
        return {((0.0 + m_Values[0] * p.m_X) + m_Values[1] * p.m_Y) + m_Values[2],
                ((0.0 + m_Values[3] * p.m_X) + m_Values[4] * p.m_Y) + m_Values[5]};
    }
    bool isIdentity() const { return *this == identity(); }
    // Determinant of the linear part: its absolute value is how an affine map
    // scales areas, its sign tells whether it mirrors.
    double linearDeterminant() const { return m_Values[0] * m_Values[4] - m_Values[1] * m_Values[3]; }
    // No projective row: areas scale evenly, by |linearDeterminant()|.
    bool isAffine() const { return m_Values[6] == 0.0 && m_Values[7] == 0.0 && m_Values[8] == 1.0; }

    bool operator==(CMatrixGenericT const& o) const = default;

private:
    std::array<double, 9> m_Values;
};

using PointT = PointGenericT<double>;
using BoxT = BoxGenericT<double>;
using Matrix3x3T = CMatrixGenericT<double, 3, 3>;

} // namespace tgrx_core
